// SPDX-License-Identifier: ISC
/* /proc/self/mountinfo and /proc/self/cgroup, as any kernel or container may show them. */

#include <cstddef>
#include <cstdint>
#include <string>

#include "cgroup.h"

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	(void)parse_mountinfo(text);
	(void)parse_proc_cgroup(text);
	return 0;
}
