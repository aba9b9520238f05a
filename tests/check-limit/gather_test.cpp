// SPDX-License-Identifier: ISC
/*
 * Gathering the reports of many checks: lines among others, duplicates,
 * reports cut short, and srun's output as a two-node cluster gave it, its
 * pieces labelled by task or not.
 */

#include "gather.h"
#include "report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace check_limit;

namespace {

/* A report line as the checker writes it with --json, cut to what gathering reads. */
std::string
report_line(const char *node, const char *task, double ratio, const char *verdict,
    const char *job = "7")
{
	return std::string("{\"version\":\"1.2.0\",\"origin\":{\"node\":\"") + node +
	    "\",\"node_from\":\"SLURMD_NODENAME\",\"job\":\"" + job + "\",\"task\":\"" + task +
	    "\",\"pod\":null},\"limit_cpus\":1,\"capacity\":1,\"ratio\":" + std::to_string(ratio) +
	    ",\"verdict\":\"" + verdict + "\",\"message\":\"m\"}";
}

TEST(Gather, ReportsAmongOtherLines)
{
	struct Case {
		const char *what;
		std::string input;
		int expected;
		std::size_t reports;
		int other_lines, status;
	};
	const std::string n1 = report_line("n1", "0", 1.01, "ok");
	const std::string n2 = report_line("n2", "1", 1.02, "ok");
	const std::string n2_slow = report_line("n2", "1", 1.9, "slower-not-throttled");
	const Case cases[] = {
	    {"every node held", n1 + "\n" + n2 + "\n", 2, 2, 0, 0},
	    {"mixed verdicts", n1 + "\n" + n2_slow + "\n", 0, 2, 0, 1},
	    {"a node missing", n1 + "\n", 2, 1, 0, 2},
	    {"lines that are not reports", "srun: error: n3: task 2: Exited\n" + n1 +
	        "\n{\"verdict\":\"ok\"}\n[1, 2]\n\n" + n2, 0, 2, 3, 0},
	    {"kubectl's prefix", "[pod/check-x/check-limit] " + n1 + "\n", 0, 1, 0, 0},
	    {"no report at all", "nothing here\n", 0, 0, 1, 2},
	    {"nothing", "", 0, 0, 0, 2},
	};
	for (const Case &c : cases) {
		const Gathering g = gather(c.input);
		EXPECT_EQ(g.reports.size(), c.reports) << c.what;
		EXPECT_EQ(g.other_lines, c.other_lines) << c.what;
		EXPECT_EQ(gathered_status(g, c.expected), c.status) << c.what;
	}
	const Gathering mixed = gather(n1 + "\n" + n2_slow + "\n");
	ASSERT_EQ(mixed.reports.size(), 2U);
	EXPECT_EQ(row_name(mixed.reports[1]), "n2 task 1");
	EXPECT_EQ(mixed.reports[1].verdict, "slower-not-throttled");
	EXPECT_DOUBLE_EQ(mixed.reports[1].ratio, 1.9);
}

/*
 * A node that reported twice does not stand in for one that never did, and
 * a report cut short is named and makes the gathering incomplete.
 */
TEST(Gather, DuplicatedAndBrokenReports)
{
	const std::string n1 = report_line("n1", "0", 1.01, "ok");
	const std::string n1_slow = report_line("n1", "0", 1.9, "slower-not-throttled");
	const std::string n2 = report_line("n2", "1", 1.02, "ok");
	const Gathering twice = gather(n1 + "\n" + n1 + "\n");
	EXPECT_EQ(twice.reports.size(), 1U);
	ASSERT_EQ(twice.duplicates.size(), 1U);
	EXPECT_EQ(twice.duplicates[0].line, 2);
	EXPECT_NE(twice.duplicates[0].why.find("n1 task 0"), std::string::npos) << twice.duplicates[0].why;
	EXPECT_EQ(gathered_status(twice, 2), 2);
	EXPECT_EQ(gathered_status(twice, 1), 0);
	/* Whichever came first, a failure is kept over a pass from the same origin. */
	for (const std::string &input : {n1 + "\n" + n1_slow, n1_slow + "\n" + n1}) {
		const Gathering g = gather(input);
		ASSERT_EQ(g.reports.size(), 1U);
		EXPECT_EQ(g.reports[0].verdict, "slower-not-throttled");
		EXPECT_EQ(gathered_status(g, 1), 1);
	}
	/* The same task number on two nodes, or in two jobs, is two origins. */
	EXPECT_EQ(gather(n1 + "\n" + report_line("n2", "0", 1, "ok")).reports.size(), 2U);

	const std::string cut = n2.substr(0, n2.size() / 2);
	const Gathering broken = gather(n1 + "\n" + cut + "\n[pod/x] " + cut + "\n");
	EXPECT_EQ(broken.reports.size(), 1U);
	ASSERT_EQ(broken.broken.size(), 2U);
	EXPECT_EQ(broken.broken[0].line, 2);
	EXPECT_EQ(broken.broken[1].line, 3);
	EXPECT_EQ(broken.other_lines, 0);
	EXPECT_EQ(gathered_status(broken, 0), 2);
	/* Other programs' lines, JSON or not, are only counted. */
	const Gathering others = gather(n1 + "\n{\"level\":\"info\"}\n{not json\n");
	EXPECT_TRUE(others.broken.empty());
	EXPECT_EQ(others.other_lines, 2);
	EXPECT_EQ(gathered_status(others, 1), 0);
}

/* Read from a stream, no line is held past the bound, however long it runs. */
TEST(Gather, ALongLineIsBrokenNotHeld)
{
	const std::string n1 = report_line("n1", "0", 1.01, "ok");
	std::FILE *in = std::tmpfile();
	ASSERT_NE(in, nullptr);
	std::fprintf(in, "%s\n", n1.c_str());
	const std::string chunk(4096, 'x');
	for (std::size_t written = 0; written <= report_line_max; written += chunk.size())
		std::fputs(chunk.c_str(), in);
	std::fprintf(in, "\n%s", report_line("n2", "1", 1, "ok").c_str());
	std::rewind(in);
	const Gathering g = gather(in);
	std::fclose(in);
	EXPECT_EQ(g.reports.size(), 2U);
	ASSERT_EQ(g.broken.size(), 1U);
	EXPECT_EQ(g.broken[0].line, 2);
	EXPECT_EQ(gather(n1 + "\n" + std::string(report_line_max + 1, 'x')).broken.size(), 1U);
	EXPECT_TRUE(gather(n1 + "\n" + std::string(report_line_max, 'x')).broken.empty());
}

/* Where a report's origin differs in one field alone, it is another origin. */
TEST(Gather, ADuplicateIsFoundAmongManyAndOnlyThere)
{
	std::string many;
	const int n = 5000;
	for (int i = 0; i < n; i++)
		many += report_line(("bulk" + std::to_string(i)).c_str(), "0", 1, "ok") + "\n";
	const Gathering last = gather(many + report_line("bulk0", "0", 1.5, "slower-not-throttled"));
	EXPECT_EQ(last.reports.size(), static_cast<std::size_t>(n));
	ASSERT_EQ(last.duplicates.size(), 1U);
	EXPECT_EQ(last.duplicates[0].line, n + 1);
	EXPECT_EQ(last.reports[0].verdict, "slower-not-throttled");
	EXPECT_EQ(gathered_status(last, n), 1);

	const std::string n1 = report_line("n1", "0", 1, "ok");
	struct Case {
		const char *what;
		std::string other;
		std::size_t reports;
	};
	const Case cases[] = {
	    {"the same origin", report_line("n1", "0", 1, "ok"), 1},
	    {"another job", report_line("n1", "0", 1, "ok", "8"), 2},
	    {"another task", report_line("n1", "1", 1, "ok"), 2},
	    {"another node", report_line("n2", "0", 1, "ok"), 2},
	    {"a job less", report_line("n1", "0", 1, "ok", ""), 2},
	};
	for (const Case &c : cases) {
		const Gathering g = gather(many + n1 + "\n" + c.other + "\n");
		EXPECT_EQ(g.reports.size(), n + c.reports) << c.what;
		EXPECT_EQ(g.duplicates.size(), 2 - c.reports) << c.what;
	}
}

/*
 * A row is read from the report's own fields: a key given twice counts as
 * its last, and the same names deeper in the report are not its fields.
 */
TEST(Gather, TheRowComesFromTheReportsOwnFields)
{
	const std::string tail = "\"limit_cpus\":2,\"ratio\":1.5}";
	struct Case {
		const char *what;
		std::string line;
		bool report;
		const char *node, *verdict;
		double ratio;
	};
	const Case cases[] = {
	    {"in order", "{\"origin\":{\"node\":\"n1\"},\"verdict\":\"ok\"," + tail, true, "n1", "ok", 1.5},
	    {"the last verdict", "{\"verdict\":\"ok\",\"verdict\":\"faster\"," + tail, true, "",
	        "faster", 1.5},
	    {"a verdict that is not a string", "{\"verdict\":\"ok\",\"verdict\":5," + tail, false, "",
	        "", 1.5},
	    {"a verdict deeper in", "{\"x\":{\"verdict\":\"ok\"}," + tail, false, "", "", 1.5},
	    {"the origin's node after a nested object", "{\"origin\":{\"x\":{\"node\":\"no\"},"
	        "\"node\":\"n9\"},\"verdict\":\"ok\"," + tail, true, "n9", "ok", 1.5},
	    {"a node outside the origin", "{\"node\":\"no\",\"verdict\":\"ok\"," + tail, true, "",
	        "ok", 1.5},
	    {"a node in another object", "{\"share\":{\"node\":\"no\"},\"verdict\":\"ok\"," + tail,
	        true, "", "ok", 1.5},
	    {"the origin given again, as null", "{\"origin\":{\"node\":\"n1\"},\"origin\":null,"
	        "\"verdict\":\"ok\"," + tail, true, "", "ok", 1.5},
	    {"a ratio of null", "{\"verdict\":\"ok\",\"limit_cpus\":2,\"ratio\":null}", true, "", "ok",
	        -1},
	    {"a ratio in an array", "{\"verdict\":\"ok\",\"limit_cpus\":2,\"ratio\":[2]}", true, "",
	        "ok", -1},
	    {"no ratio", "{\"verdict\":\"ok\",\"limit_cpus\":2}", false, "", "", -1},
	};
	for (const Case &c : cases) {
		const Gathering g = gather(c.line + "\n");
		ASSERT_EQ(g.reports.size(), c.report ? 1U : 0U) << c.what;
		EXPECT_EQ(g.other_lines, c.report ? 0 : 1) << c.what;
		if (!c.report)
			continue;
		EXPECT_EQ(g.reports[0].origin.node, c.node) << c.what;
		EXPECT_EQ(g.reports[0].verdict, c.verdict) << c.what;
		EXPECT_DOUBLE_EQ(g.reports[0].ratio, c.ratio) << c.what;
		EXPECT_DOUBLE_EQ(g.reports[0].limit_cpus, 2) << c.what;
	}
}

std::string
captured(const char *name)
{
	std::ifstream in(std::string(SLURM_CAPTURES) + "/" + name);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/*
 * srun passes a task's output on in pieces of 1 KiB.  Two nodes' reports
 * written at once, captured from srun on a two-node cluster: unlabelled,
 * their pieces share lines and neither is whole; with --label, each piece
 * is a line behind its task's number, and the reports are joined again.
 * Captured on CI's cluster (.ci/slurm) from Debian 12's Slurm 22.05 as
 * "srun -N2 --ntasks-per-node=1 [--label] cpuspend-check-limit --json
 * --seconds 1", kept where the two reports' pieces crossed.
 */
TEST(Gather, SrunsPiecesAsAClusterGaveThem)
{
	const Gathering plain = gather(captured("srun-interleaved.txt"));
	EXPECT_FALSE(plain.broken.empty());
	EXPECT_EQ(gathered_status(plain, 2), 2);

	const Gathering labelled = gather(captured("srun-label-interleaved.txt"));
	EXPECT_TRUE(labelled.broken.empty());
	EXPECT_EQ(labelled.other_lines, 0);
	ASSERT_EQ(labelled.reports.size(), 2U);
	EXPECT_EQ(row_name(labelled.reports[0]), "n1 task 0");
	EXPECT_EQ(row_name(labelled.reports[1]), "n2 task 1");
	EXPECT_EQ(gathered_status(labelled, 2), 0);
}

/* A report in pieces of at most size bytes, each a line behind label. */
std::vector<std::string>
pieces(const std::string &report, std::size_t size, const std::string &label)
{
	std::vector<std::string> out;
	for (std::size_t at = 0; at < report.size(); at += size)
		out.push_back(label + report.substr(at, size) + "\n");
	return out;
}

TEST(Gather, LabelledPiecesAreJoinedByTask)
{
	/*
	 * Cut between a backslash and the quote it escapes, and through a
	 * two-byte character, in pieces of three sizes, with srun's labels
	 * padded by zeros and by spaces, as Slurm's versions have padded them.
	 */
	const std::string n1 = report_line("n1", "0", 1, "ok");
	const std::size_t version = sizeof "{\"version\":\"1.2.0\"," - 1;
	const std::string n2 = report_line("n2", "1", 1, "ok").insert(version,
	    "\"note\":\"" + std::string(22, 'a') + "\\\"\",");
	const std::string n3 = report_line("n3", "2", 1, "ok").insert(version,
	    "\"note\":\"xx\xc3\xa9\xc3\xa9\xc3\xa9\",");
	const std::vector<std::string> a = pieces(n1, 64, "00: "), b = pieces(n2, 50, "01: "),
	    c = pieces(n3, 17, " 2: ");
	ASSERT_EQ(n2.substr(49, 2), "\\\"");
	ASSERT_EQ(n3.substr(33, 2), "\xc3\xa9");
	std::string all;
	for (std::size_t i = 0; i < c.size(); i++) {
		for (const auto *task : {&b, &a, &c})
			all += i < task->size() ? (*task)[i] : "";
	}
	const Gathering g = gather(all);
	EXPECT_TRUE(g.broken.empty());
	EXPECT_EQ(g.other_lines, 0);
	std::vector<std::string> rows;
	for (const Gathered &r : g.reports)
		rows.push_back(row_name(r));
	EXPECT_EQ(rows, (std::vector<std::string>{"n1 task 0", "n2 task 1", "n3 task 2"}));

	struct Case {
		const char *what;
		std::string input;
		std::size_t reports;
		std::vector<long> broken;
		int other_lines;
	};
	std::string open; /* task 0's report, its last piece lost */
	for (std::size_t i = 0; i + 1 < a.size(); i++)
		open += a[i];
	const Case cases[] = {
	    {"a whole report behind a label", "0: " + n1 + "\n", 1, {}, 0},
	    {"a task's last piece lost", open + b[0] + "1: " + n2.substr(50) + "\n", 1, {1}, 0},
	    {"its last piece lost, then a report from the same task", open + "0: " + n1 + "\n", 0,
	        {1}, 0},
	    {"two components of a heterogeneous job", pieces(n1, 64, "P0 0: ")[0] +
	        pieces(n2, 64, "P1 0: ")[0] + "P0 0: " + n1.substr(64) + "\nP1 0: " + n2.substr(64) + "\n", 2,
	        {}, 0},
	    {"a labelled line that begins no report", "0: srun: error\n0: {\n1: " + n2 + "\n", 1, {}, 2},
	    {"a report past the bound in pieces", "0: {\"version\":\"\n0: " +
	        std::string(report_line_max - 20, 'v') + "\n1: " + n2 + "\n0: " + std::string(30, 'v') +
	        "\"}\n", 1, {1}, 0},
	    {"a task's report left open, then a line cut short", open + pieces(n1, 64, "")[0], 0,
	        {1, static_cast<long>(a.size())}, 0},
	    {"pieces without labels", pieces(n1, 64, "")[0] + pieces(n1, 64, "")[1], 0, {1}, 1},
	};
	for (const Case &k : cases) {
		const Gathering h = gather(k.input);
		EXPECT_EQ(h.reports.size(), k.reports) << k.what;
		std::vector<long> broken;
		for (const Passed &p : h.broken)
			broken.push_back(p.line);
		EXPECT_EQ(broken, k.broken) << k.what;
		EXPECT_EQ(h.other_lines, k.other_lines) << k.what;
	}
}

}
