// SPDX-License-Identifier: ISC
/*
 * The table, the JSON and the metrics of one judgement: each must give the
 * same verdict, the status it ends the check with, and the same ratio and
 * resolution at the precision it prints them.
 */

#include "report.h"
#include "verdict.h"

#include "limit_figures.h"
#include "metrics_page.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include <unistd.h>

/* What a view writes to standard output. */
static std::string
printed(void (*view)(const Report &), const Report &r)
{
	// Flushing before the swap keeps output already buffered from landing in the capture, and the
	// dup'd descriptor lets standard output be put back afterwards.
	std::fflush(stdout);
	std::FILE *file = std::tmpfile();
	const int saved = dup(STDOUT_FILENO);
	dup2(fileno(file), STDOUT_FILENO);
	view(r);
	// This second flush pushes what the view buffered into the temporary file while it is still
	// standard output; without it, the text would reach the real output after the swap back.
	std::fflush(stdout);
	dup2(saved, STDOUT_FILENO);
	close(saved);
	std::string text;
	std::rewind(file);
	for (int c; (c = std::fgetc(file)) != EOF;)
		text += static_cast<char>(c);
	std::fclose(file);
	return text;
}

/* The rest of the table's line that starts with label. */
static std::string
row(const std::string &table, const std::string &label)
{
	// Prefixing the newline only matches a label at the start of a line, so a label on the table's
	// first line is never found and yields an empty string.
	const std::size_t at = table.find("\n" + label);
	if (at == std::string::npos)
		return "";
	const std::size_t start = at + 1 + label.size();
	// On the last line, find returns npos, and substr then takes everything to the end.
	return table.substr(start, table.find('\n', start) - start);
}

/* The JSON prints ten significant digits, the metrics all there are. */
static constexpr double json_precision = 1e-9;

static std::string
fixed(const char *format, double value)
{
	char text[32];
	// A 32-byte buffer holds any %.3f or %.1f ratio or percent these cases reach; longer text
	// would be truncated by snprintf.
	std::snprintf(text, sizeof text, format, value);
	return text;
}

TEST(LimitViews, EveryViewShowsTheSameJudgement)
{
	// These settings are common to the last three cases, which then vary the request, entitlement
	// and floor on top of them.
	const auto shared = [](Figures &f) {
		f.quota = false;
		f.quota_cpus = 0;
		f.capacity = 1;
		f.periods = f.throttled = -1;
		f.found = f.found_after = 2;
		f.share.entitled = 1.6;
		f.share.got = 1.34;
		f.share.busy = true;
	};
	const Figures cases[] = {
	    half_cpu(4.0),
	    half_cpu(3.0),
	    with(half_cpu(6.0), [](Figures &f) { f.group_usage = 2.01; }),
	    with(half_cpu(6.0), [](Figures &f) { f.throttled = 10; f.blocked = 2; }),
	    with(half_cpu(5.0), [](Figures &f) { f.group_usage = 2.5; }),
	    with(half_cpu(4.0), [](Figures &f) { f.expect = 1; }),
	    with(half_cpu(4.0), [](Figures &f) { f.found_after = 1; }),
	    with(half_cpu(3.0), [&](Figures &f) { shared(f); f.request = 1.5; f.share.entitled = 1.4; }),
	    with(half_cpu(3.0), [&](Figures &f) { shared(f); f.request = 0.3; }),
	    with(half_cpu(2.5), [&](Figures &f) { shared(f); f.request = 0.3; f.share.entitled = 1;
	        f.share.got = 0.8; f.share.floor = 0.7; }),
	};
	// The slots follow the order of verdict_table, and the loop at the end requires every slot to
	// be reached by at least one case.
	bool seen[std::size(verdict_table)] = {};
	for (const Figures &f : cases) {
		Report r;
		r.figures = f;
		r.origin = {"n1", "host name", "", "", ""};
		r.judgement = judge(f);
		const Judgement &j = r.judgement;
		const VerdictRow &v = verdict_row(j.verdict);
		// The pointer difference gives the row's index, which only works because verdict_row
		// returns a reference into verdict_table itself.
		seen[&v - verdict_table] = true;
		const std::string table = printed(print_table, r);
		const nlohmann::json json = nlohmann::json::parse(printed(print_json, r));
		const std::string page = limit_metrics(r, 1);
		const std::string labels = "{node=\"n1\"}";
		const std::string name = json["verdict"];
		const std::string message = json["message"];
		EXPECT_EQ(row(table, "verdict       "), name + ": " + message) << name;
		EXPECT_EQ(value_of(page, "cpuspend_limit_check_verdict{node=\"n1\",verdict=\"" +
		    name + "\"}"), "1") << name;
		EXPECT_EQ(value_of(page, "cpuspend_limit_check_ok" + labels),
		    v.status == 0 ? "1" : "0") << name;
		const double ratio = json["ratio"];
		// The table rounds the ratio to three places, so 0.66666 must appear as "ratio 0.667", the
		// same rounding snprintf applies here.
		EXPECT_NE(row(table, "group         ").find("ratio " + fixed("%.3f", ratio)),
		    std::string::npos) << name;
		// The tolerance scales with the ratio, so large and small ratios get the same relative
		// margin.
		EXPECT_NEAR(std::stod(value_of(page, "cpuspend_limit_check_ratio" + labels)), ratio,
		    json_precision * ratio) << name;
		const double faster = json["resolution"]["faster_percent"];
		const double slower = json["resolution"]["slower_percent"];
		// rfind from position 0 tests for a prefix, e.g. faster 12.34 and slower 5 must begin the
		// row with "+12.3/-5.0 %:".
		EXPECT_EQ(row(table, "resolution    ").rfind("+" + fixed("%.1f", faster) + "/-" +
		    fixed("%.1f", slower) + " %:", 0), 0U) << name;
		for (const auto &[side, percent] : {std::pair{"faster", faster}, {"slower", slower}}) {
			// The metrics give each side as a fraction, so it is scaled by 100 before being
			// compared with the JSON percent.
			EXPECT_NEAR(100 * std::stod(value_of(page, "cpuspend_limit_check_resolution_ratio"
			    "{node=\"n1\",side=\"" + std::string(side) + "\"}")), percent,
			    json_precision * percent) << name << " " << side;
		}
	}
	for (std::size_t i = 0; i < std::size(verdict_table); i++)
		EXPECT_TRUE(seen[i]) << "no case gives " << verdict_table[i].name;
}
