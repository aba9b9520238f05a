// SPDX-License-Identifier: ISC
/*
 * The floor under the copies: what weights entitle a cgroup to, from runs
 * captured on a real cgroup v1 hierarchy with tests/cgroup/capture before
 * and after a copy spent its time beside siblings, and the weights the
 * runtimes and systemd give a request.
 */

#include "cgroup.h"
#include "share.h"
#include "verdict.h"

#include "limit_figures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace check_limit;

namespace {

struct CapturedRun {
	Limit limit;
	Shares used;
	double wall = 0;
};

/* A capture under tests/cgroup: the cgroups before and after, and the seconds between. */
CapturedRun
captured(const std::string &name)
{
	const std::string dir = std::string(CGROUP_CAPTURES) + "/" + name;
	CapturedRun run;
	run.limit = find_limit(dir + "/before/fs");
	run.used = shares_since(read_shares(dir + "/before/fs", run.limit),
	    read_shares(dir + "/after/fs", find_limit(dir + "/after/fs")));
	run.wall = std::strtod(read_text(dir + "/wall").c_str(), nullptr);
	return run;
}

const std::string share_root = "/sys/fs/cgroup/cpu/capture-share";

/*
 * A copy of 1024 shares beside a busy sibling of 3072, their group beside
 * an idle sibling and one busy a third of the time, all on CPU 0: the
 * part-busy one takes what it used, the group the rest, and the copy a
 * quarter of what the busy sibling leaves it.
 */
TEST(Share, EntitlementOnACapturedRun)
{
	const CapturedRun run = captured("v1-shares-busy");
	ASSERT_EQ(run.used.version, 1);
	ASSERT_EQ(run.used.path.size(), 4U);
	EXPECT_EQ(run.used.path[0].dir, share_root + "/group/check");
	EXPECT_EQ(run.used.path[0].weight, 1024);
	ASSERT_EQ(run.used.siblings.size(), 3U);
	ASSERT_EQ(run.used.siblings[0].size(), 1U);
	EXPECT_EQ(run.used.siblings[0][0].weight, 3072);
	EXPECT_EQ(run.used.siblings[1].size(), 2U);

	const ShareFigures held = entitlement(run.used, run.wall, 1);
	/* The other CPU was idle, so the root's level is weighed too. */
	EXPECT_EQ(held.levels, 3) << held.why;
	EXPECT_TRUE(held.busy);
	EXPECT_NEAR(held.got.value_or(-1), 0.199, 0.002);
	EXPECT_NEAR(held.entitled.value_or(-1), 0.200, 0.002);

	/* Had the copy weighed as much as its sibling, it was owed half the group. */
	CapturedRun heavier = run;
	heavier.used.path[0].weight = 3072;
	const ShareFigures short_of = entitlement(heavier.used, heavier.wall, 1);
	EXPECT_NEAR(short_of.entitled.value_or(-1), 0.386, 0.002);
	EXPECT_EQ(short_of.favoured, share_root + "/group/rival");
	EXPECT_EQ(short_of.favoured_weight, 3072);
	EXPECT_NEAR(short_of.favoured_got, 0.572, 0.002);

	/* Work on CPUs the copies could not use says nothing of their weight. */
	const ShareFigures narrowed = entitlement(run.used, run.wall / 4, 1);
	EXPECT_EQ(narrowed.levels, 0);
	EXPECT_FALSE(narrowed.entitled);
	EXPECT_NE(narrowed.why.find("more than the 1 the copies may run on"), std::string::npos)
	    << narrowed.why;
}

TEST(Share, IdleSiblingsLeaveTheShareUntested)
{
	const CapturedRun run = captured("v1-shares-idle");
	const ShareFigures s = entitlement(run.used, run.wall, 1);
	EXPECT_FALSE(s.busy);
	EXPECT_GE(s.levels, 2) << s.why;
	Figures f;
	f.capacity = 1;
	f.wall = run.wall;
	f.copies_cpu = run.used.path[0].usage;
	f.share = s;
	EXPECT_STREQ(judge(f).untested, "no sibling used the CPU meanwhile");
}

TEST(Share, SiblingsUnseenAtTheTopOfANamespace)
{
	const std::string dir = std::string(CGROUP_CAPTURES) + "/v2-namespace/fs";
	const Limit limit = find_limit(dir);
	const Shares s = read_shares(dir, limit);
	ASSERT_EQ(s.path.size(), 1U);
	EXPECT_TRUE(s.siblings.empty());
	const ShareFigures f = entitlement(shares_since(s, s), 1, 2);
	EXPECT_FALSE(f.entitled);
	EXPECT_NE(f.why.find("siblings cannot be seen"), std::string::npos) << f.why;
}

/* The usages count from one reading to the next, however long the copies ran between. */
TEST(Share, UsagesCountOverTheReadingsSpan)
{
	const std::string dir = std::string(CGROUP_CAPTURES) + "/v1-shares-busy";
	const Limit limit = find_limit(dir + "/before/fs");
	Shares before = read_shares(dir + "/before/fs", limit);
	Shares after = read_shares(dir + "/after/fs", limit);
	EXPECT_GT(before.at, 0);
	EXPECT_GE(after.at, before.at);
	before.at = 100;
	after.at = 104.5;
	EXPECT_DOUBLE_EQ(shares_since(before, after).span, 4.5);
	before.at = -1;
	EXPECT_LT(shares_since(before, after).span, 0);
}

TEST(Share, WaterFill)
{
	struct Case {
		const char *what;
		double pie;
		std::vector<double> weights, demands, want;
	};
	const Case cases[] = {
	    {"busy, by weight", 1, {1024, 3072}, {-1, 5}, {0.25, 0.75}},
	    {"an idle sibling takes nothing", 1, {1024, 3072}, {-1, 0}, {1, 0}},
	    {"a part-busy one leaves the rest", 1, {1024, 1024, 1024}, {-1, 0.1, 2}, {0.45, 0.1, 0.45}},
	    {"capped in turn", 2, {100, 100, 100, 100}, {-1, 0.2, 0.5, 9}, {0.65, 0.2, 0.5, 0.65}},
	    {"nothing to share", 0, {100, 100}, {-1, 1}, {0, 0}},
	};
	for (const Case &c : cases) {
		const std::vector<double> got = water_fill(c.pie, c.weights, c.demands);
		ASSERT_EQ(got.size(), c.want.size()) << c.what;
		for (std::size_t i = 0; i < got.size(); i++)
			EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.what << ", member " << i;
	}
}

TEST(Share, ConversionsOfARequest)
{
	struct Case {
		long long shares, linear, quadratic, systemd;
	};
	/* 2, one CPU and the most; and as the runtimes' formulas give between. */
	const Case cases[] = {
	    {2, 1, 1, 1},
	    {102, 4, 17, 9},
	    {512, 20, 59, 50},
	    {1024, 39, 100, 100},
	    {3072, 118, 240, 300},
	    {262144, 10000, 10000, 10000},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(weight_linear(c.shares), c.linear) << c.shares;
		EXPECT_EQ(weight_quadratic(c.shares), c.quadratic) << c.shares;
		EXPECT_EQ(weight_systemd(c.shares), c.systemd) << c.shares;
	}
	const std::pair<double, long long> requests[] = {
	    {0.001, 2}, {0.1, 102}, {0.5, 512}, {1, 1024}, {3, 3072}, {1000, 262144}};
	for (const auto &[cpus, shares] : requests)
		EXPECT_EQ(request_shares(cpus), shares) << cpus;
	const Conversions one = conversions(request_shares(1));
	EXPECT_EQ(matching(one, 39), std::vector<std::string>{"linear"});
	EXPECT_EQ(matching(one, 100), (std::vector<std::string>{"quadratic", "systemd"}));
	EXPECT_EQ(matching(conversions(request_shares(3)), 240), std::vector<std::string>{"quadratic"});
	EXPECT_TRUE(matching(one, 77).empty());
}

}

namespace {

/*
 * The weights Debian 13's runc and crun wrote for --cpu-shares, and systemd
 * for CPUShares=, on cgroup v2, as .ci/guest/weights.sh captured them: the
 * container's cgroup's weight and its parent's, since a runtime may run the
 * container in a child of the cgroup it weighs.
 */
TEST(Share, ConversionsAsDebianWrites)
{
	const std::string text = read_text(std::string(WEIGHT_CAPTURES) + "/debian-13.txt");
	ASSERT_FALSE(text.empty());
	int runtimes = 0;
	int systemd = 0;
	std::size_t at = 0;
	while (at < text.size()) {
		const std::size_t end = text.find('\n', at);
		const std::string line = text.substr(at, end - at);
		at = end == std::string::npos ? text.size() : end + 1;
		char who[16] = "";
		char parent[16] = "";
		long long shares = 0;
		long long own = 0;
		if (std::sscanf(line.c_str(), "%15s %lld %lld %15s", who, &shares, &own, parent) != 4)
			continue;
		const std::string name = who;
		if (name == "systemd") {
			EXPECT_EQ(own, weight_systemd(shares)) << line;
			systemd++;
			continue;
		}
		const long long linear = weight_linear(shares);
		EXPECT_TRUE(own == linear || std::atoll(parent) == linear) << line;
		runtimes++;
	}
	EXPECT_GE(runtimes, 12);
	EXPECT_GE(systemd, 6);
}

}
