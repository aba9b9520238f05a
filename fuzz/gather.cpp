// SPDX-License-Identifier: ISC
/* Reports gathered from the logs of many checks, and the answers made of them. */

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "gather.h"
#include "report.h"

using namespace check_limit;

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	/* The answers are printed; only that printing them holds is of interest. */
	return std::freopen("/dev/null", "w", stdout) == nullptr;
}

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const Gathering g = gather(std::string(reinterpret_cast<const char *>(data), size));
	print_gathered_table(g, 2);
	print_gathered_json(g, 0);
	const int status = gathered_status(g, 0);
	/* Nothing broken, or no report at all, ever reads as held. */
	if (status == 0 && (g.reports.empty() || !g.broken.empty()))
		__builtin_trap();
	return 0;
}
