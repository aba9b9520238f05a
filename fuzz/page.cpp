// SPDX-License-Identifier: ISC
/* An exporter's page, as any server may send it, read with selectors of each kind. */

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scrape.h"

using namespace check_monitor;

static std::vector<Selector>
selectors()
{
	std::vector<Selector> all;
	for (const char *text : {"node_cpu_seconds_total{mode=~\"user|system\"}",
	    "namedprocess_namegroup_cpu_seconds_total{groupname=\"cpuspend\",mode!=\"x\"}",
	    "{__name__=~\".+\",a!~\"(b|c)*\"}"}) {
		Selector s;
		std::string why;
		if (parse_selector(text, &s, &why))
			all.push_back(s);
	}
	return all;
}

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	static const std::vector<Selector> all = selectors();
	const std::string page(reinterpret_cast<const char *>(data), size);
	for (const Selector &s : all)
		(void)sum_selected(page, s);
	return 0;
}
