// SPDX-License-Identifier: ISC
/* An answer of the Prometheus HTTP API, as any server may send it. */

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "source.h"

using namespace check_monitor;

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const Reading r = parse_prometheus(std::string(reinterpret_cast<const char *>(data), size));
	/* A reading taken is a finite figure at a time a calendar holds. */
	if (r.ok && (!std::isfinite(r.value) || !(r.time >= 0 && r.time < 253402300800.0)))
		__builtin_trap();
	if (!r.ok && r.error.empty())
		__builtin_trap();
	return 0;
}
