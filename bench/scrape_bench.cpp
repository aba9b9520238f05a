// SPDX-License-Identifier: ISC
/*
 * The monitor checker's cost of reading an exporter's page: node-exporter's
 * page as Debian's exporter served it, summed with a selector of each kind,
 * and a page whose one label value is 60,000 bytes, matched by a pattern.
 */

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "scrape.h"

using namespace check_monitor;

static std::string
page(const char *name)
{
	std::string text;
	std::FILE *in = std::fopen((std::string(EXPORTER_CAPTURES) + "/" + name + ".txt").c_str(), "re");
	if (in == nullptr)
		return text;
	char buffer[4096];
	std::size_t n = 0;
	while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
		text.append(buffer, n);
	std::fclose(in);
	return text;
}

static void
sum(benchmark::State &state, const std::string &text, const char *selector)
{
	Selector s;
	std::string why;
	if (!parse_selector(selector, &s, &why)) {
		state.SkipWithError(why.c_str());
		return;
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(sum_selected(text, s));
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

static void
NodeExporterEqual(benchmark::State &state)
{
	sum(state, page("node-exporter"), R"(node_cpu_seconds_total{mode="user"})");
}

static void
NodeExporterPattern(benchmark::State &state)
{
	sum(state, page("node-exporter"), R"(node_cpu_seconds_total{mode=~"user|system",cpu!~"1.*"})");
}

static void
LongLabelValue(benchmark::State &state)
{
	sum(state, "x{a=\"" + std::string(60000, 'v') + "\"} 1\n", R"(x{a=~".+"})");
}

BENCHMARK(NodeExporterEqual);
BENCHMARK(NodeExporterPattern);
BENCHMARK(LongLabelValue);
BENCHMARK_MAIN();
