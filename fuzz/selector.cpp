// SPDX-License-Identifier: ISC
/* A selector as a user may give it, applied to a small page when it is one. */

#include <cstddef>
#include <cstdint>
#include <string>

#include "scrape.h"

using namespace check_monitor;

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	static const std::string page = "# TYPE x counter\n"
	    "x{cpu=\"0\",mode=\"user\"} 1\n"
	    "x{cpu=\"1\",mode=\"system\",path=\"C:\\\\dir\",lines=\"a\\nb\"} 2.5 1796906677000\n"
	    "y_total{a=\"\"} NaN\n";
	Selector s;
	std::string why;
	if (parse_selector(std::string(reinterpret_cast<const char *>(data), size), &s, &why))
		(void)sum_selected(page, s);
	else if (why.empty())
		__builtin_trap(); /* every refusal says why */
	return 0;
}
