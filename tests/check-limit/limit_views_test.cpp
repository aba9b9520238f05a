// SPDX-License-Identifier: ISC
/*
 * The table, the JSON and the metrics of one judgement: each must give the
 * same verdict, the status it ends the check with, and the same ratio and
 * resolution at the precision it prints them; and the gatherer, reading
 * the JSON back, the same row.
 */

#include "gather.h"
#include "report.h"
#include "verdict.h"

#include "limit_figures.h"
#include "metrics_page.h"
#include "printed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

using namespace check_limit;


// Judges ten sets of figures built from half_cpu through with, and for each checks that the
// printed table, the JSON line and the metrics page agree on verdict, ok status, ratio and
// resolution. The JSON line is then read back through gather, whose row must match the figures.
// The seen flags record which rows of verdict_table the cases reached, and the final loop requires
// every row to be reached.
TEST(LimitViews, EveryViewShowsTheSameJudgement)
{
	// Turns half_cpu's quota run into one with no quota and no periods, found at 2 CPUs, whose
	// cgroup got 1.34 CPU of the 1.6 it was entitled to beside a busy sibling. The last three
	// cases build on it and add a request.
	const auto shared = [](Figures &f) {
		f.quota = false;
		f.quota_cpus = 0;
		f.capacity = 1;
		f.periods = f.throttled = std::nullopt;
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
	// Indexed by a verdict's position in verdict_table; one flag per row.
	bool seen[std::size(verdict_table)] = {};
	for (const Figures &f : cases) {
		Report r;
		r.run = f;
		r.origin = {"n1", "host name", "", "", ""};
		r.judgement = judge(f);
		const Judgement &j = r.judgement;
		const VerdictRow<Verdict> &v = verdict_row(j.verdict);
		// The pointer difference is the row's index, so verdict_row must return a reference into
		// verdict_table itself, not a copy.
		seen[&v - verdict_table] = true;
		const std::string table = printed(print_table, r);
		const std::string line = printed(print_json, r);
		const nlohmann::json json = nlohmann::json::parse(line);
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
		const std::string group = row(table, "group         ");
		// The group row's last word is the ratio printed to three decimals; the JSON ratio must
		// round to it.
		EXPECT_TRUE(rounds_to(group.substr(group.rfind(' ') + 1), ratio, 3)) << group;
		// The page may print fewer digits than the JSON, so the allowed gap is json_precision
		// relative to the ratio.
		EXPECT_NEAR(std::stod(value_of(page, "cpuspend_limit_check_ratio" + labels)), ratio,
		    json_precision * ratio) << name;
		const double faster = json["resolution"]["faster_percent"];
		const double slower = json["resolution"]["slower_percent"];
		const std::string resolution = row(table, "resolution    ");
		// The faster percent follows the row's first character and the slower one follows "/ ",
		// both to one decimal.
		EXPECT_TRUE(rounds_to(resolution.substr(1), faster, 1)) << resolution;
		EXPECT_TRUE(rounds_to(resolution.substr(resolution.find('/') + 2), slower, 1))
		    << resolution;
		for (const auto &[side, percent] : {std::pair{"faster", faster}, {"slower", slower}}) {
			EXPECT_NEAR(100 * std::stod(value_of(page, "cpuspend_limit_check_resolution_ratio"
			    "{node=\"n1\",side=\"" + std::string(side) + "\"}")), percent,
			    json_precision * percent) << name << " " << side;
		}
		/* The writer and the gatherer name the fields alike. */
		std::FILE *in = fmemopen(const_cast<char *>(line.data()), line.size(), "r");
		const Gathering g = gather(in);
		std::fclose(in);
		ASSERT_EQ(g.reports.size(), 1U) << name;
		const Gathered &back = g.reports.front();
		EXPECT_EQ(back.verdict, name);
		EXPECT_EQ(back.message, message);
		// A gathered row counts as held exactly when its verdict's status is 0.
		EXPECT_EQ(held(back), v.status == 0) << name;
		EXPECT_DOUBLE_EQ(back.ratio, ratio) << name;
		// The gathered limit_cpus is the limit the run found, f.found, here 0.5 or 2.
		EXPECT_DOUBLE_EQ(back.limit_cpus, f.found) << name;
		EXPECT_DOUBLE_EQ(back.capacity, f.capacity) << name;
		EXPECT_EQ(back.origin.node, "n1") << name;
		EXPECT_EQ(back.origin.node_from, "host name") << name;
	}
	// A verdict added to verdict_table fails here until some case produces it.
	for (std::size_t i = 0; i < std::size(verdict_table); i++)
		EXPECT_TRUE(seen[i]) << "no case gives " << verdict_table[i].name;
}
