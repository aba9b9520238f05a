// SPDX-License-Identifier: ISC
/*
 * The limit checker's own logic: finding the limit on cgroup layouts
 * captured from real systems with tests/cgroup/capture, reading the forms
 * of mountinfo that no capture holds, judging runs, and writing JSON.
 */

#include "cgroup.h"
#include "gather.h"
#include "report.h"
#include "verdict.h"

#include "limit_figures.h"
#include "metrics_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <cstdlib>
#include <ostream>
#include <string>

using namespace check_limit;

namespace {

struct Layout {
	const char *name; /* a directory under tests/cgroup */
	int version;
	std::string cgroup, dir, account_dir;
	long long quota_us, period_us; /* 0: no quota */
	std::string source;
	int levels;
	std::string limit_account_dir; /* where the limiting cgroup's usage is counted */
};

void
PrintTo(const Layout &l, std::ostream *os)
{
	*os << l.name;
}

class FindLimit : public testing::TestWithParam<Layout> {};

TEST_P(FindLimit, OnCapturedLayouts)
{
	const Layout &want = GetParam();
	const std::string dir = std::string(CGROUP_CAPTURES) + "/" + want.name;
	const Limit got = find_limit(dir + "/fs");
	EXPECT_EQ(got.version, want.version) << got.why;
	EXPECT_EQ(got.cgroup, want.cgroup);
	EXPECT_EQ(got.dir, want.dir);
	EXPECT_EQ(got.account_dir, want.account_dir);
	EXPECT_EQ(got.quota, want.quota_us > 0);
	EXPECT_EQ(got.quota_us, want.quota_us);
	EXPECT_EQ(got.period_us, want.period_us);
	EXPECT_EQ(got.source, want.source);
	EXPECT_EQ(got.levels, want.levels);
	EXPECT_EQ(got.limit_account_dir, want.limit_account_dir);
	EXPECT_FALSE(got.outside);
}

const std::string libpod =
    "/libpod_parent/libpod-5923910229b998205944bf9acbbf4c777e72cd22ccb2c47ccef8c0c2ae8a7f48";

INSTANTIATE_TEST_SUITE_P(Captured, FindLimit, testing::Values(
    /* Hybrid: cgroup2 is mounted too, but the cpu controller is on v1, in
     * a hierarchy of its own apart from cpuacct; the parent holds the limit. */
    Layout{"host-v1-nested", 1, "/capture-parent/leaf",
        "/sys/fs/cgroup/cpu/capture-parent/leaf",
        "/sys/fs/cgroup/cpuacct/capture-parent/leaf", 50000, 100000,
        "/sys/fs/cgroup/cpu/capture-parent/cpu.cfs_quota_us", 3,
        "/sys/fs/cgroup/cpuacct/capture-parent"},
    /* A subtree bind-mounted over the hierarchy's mount point, holding a
     * looser limit than its child's. */
    Layout{"host-v1-subtree", 1, "/capture-parent/leaf", "/sys/fs/cgroup/cpu/leaf",
        "/sys/fs/cgroup/cpuacct/capture-parent/leaf", 50000, 100000,
        "/sys/fs/cgroup/cpu/leaf/cpu.cfs_quota_us", 2,
        "/sys/fs/cgroup/cpuacct/capture-parent/leaf"},
    /* podman --cpus=0.5: the host's path, and a mount whose root is it. */
    Layout{"podman-v1-quota", 1, libpod, "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpuacct",
        50000, 100000, "/sys/fs/cgroup/cpu/cpu.cfs_quota_us", 1, "/sys/fs/cgroup/cpuacct"},
    Layout{"podman-v1-cpuset", 1,
        "/libpod_parent/libpod-c3731e7b8e30340e4f959bd822948184c3d48525ba1bfbe5d03c162a6dd9f500",
        "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpuacct",
        0, 0, "", 1, ""},
    Layout{"v2-guest", 2, "/half", "/sys/fs/cgroup/half", "/sys/fs/cgroup/half",
        50000, 100000, "/sys/fs/cgroup/half/cpu.max", 2, "/sys/fs/cgroup/half"},
    Layout{"v2-guest-nested", 2, "/parent/child", "/sys/fs/cgroup/parent/child",
        "/sys/fs/cgroup/parent/child", 30000, 100000, "/sys/fs/cgroup/parent/cpu.max", 3,
        "/sys/fs/cgroup/parent"},
    /* The cpu controller not enabled in the cgroup: its parent's limit holds it. */
    Layout{"v2-no-cpu", 2, "/half/plain", "/sys/fs/cgroup/half/plain",
        "/sys/fs/cgroup/half/plain", 50000, 100000, "/sys/fs/cgroup/half/cpu.max", 3,
        "/sys/fs/cgroup/half"},
    /* systemd: a scope where the cpu controller is not enabled, with no
     * limit anywhere; one in a slice that holds the limit; one with
     * AllowedCPUs=, which sets no quota. */
    Layout{"v2-systemd-scope", 2, "/system.slice/run-r3bf6349cf74445468a6a37cc70bcef78.scope",
        "/sys/fs/cgroup/system.slice/run-r3bf6349cf74445468a6a37cc70bcef78.scope",
        "/sys/fs/cgroup/system.slice/run-r3bf6349cf74445468a6a37cc70bcef78.scope",
        0, 0, "", 3, ""},
    Layout{"v2-systemd-slice", 2, "/ci.slice/run-r0dc65dbf64fa4e46b3804ba896904415.scope",
        "/sys/fs/cgroup/ci.slice/run-r0dc65dbf64fa4e46b3804ba896904415.scope",
        "/sys/fs/cgroup/ci.slice/run-r0dc65dbf64fa4e46b3804ba896904415.scope",
        30000, 100000, "/sys/fs/cgroup/ci.slice/cpu.max", 3, "/sys/fs/cgroup/ci.slice"},
    Layout{"v2-systemd-cpuset", 2, "/system.slice/run-rfc96358bb21e44898ba765ade9627529.scope",
        "/sys/fs/cgroup/system.slice/run-rfc96358bb21e44898ba765ade9627529.scope",
        "/sys/fs/cgroup/system.slice/run-rfc96358bb21e44898ba765ade9627529.scope",
        0, 0, "", 3, ""},
    /* A cgroup namespace: the cgroup reads "/", and so does the mount's root. */
    Layout{"v2-namespace", 2, "/", "/sys/fs/cgroup", "/sys/fs/cgroup",
        50000, 100000, "/sys/fs/cgroup/cpu.max", 1, "/sys/fs/cgroup"}),
    [](const testing::TestParamInfo<Layout> &p) {
	    std::string name = p.param.name;
	    for (char &c : name)
		    c = c == '-' ? '_' : c;
	    return name;
    });

TEST(ReadStats, ThrottlingFromTheLimitingCgroupUsageFromTheOwn)
{
	struct Case {
		const char *name;
		double usage, group_usage;
		long long periods, throttled;
		double throttled_time;
	};
	/* The figures are those of the captured files, read by eye. */
	const Case cases[] = {
	    {"host-v1-nested", 0.070133783, 0.073971938, 2, 1, 0.004532343},
	    {"v2-guest-nested", 2.204925, 2.136454, 74, 68, 4.796942},
	    {"v2-no-cpu", 0.306608, 2.6056, 55, 48, 2.669274},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string dir = std::string(CGROUP_CAPTURES) + "/" + c.name;
		const Limit limit = find_limit(dir + "/fs");
		const CpuStats stats = read_stats(dir + "/fs", limit);
		EXPECT_DOUBLE_EQ(stats.usage.value_or(-1), c.usage);
		EXPECT_DOUBLE_EQ(stats.group_usage.value_or(-1), c.group_usage);
		EXPECT_EQ(stats.periods, c.periods);
		EXPECT_EQ(stats.throttled, c.throttled);
		EXPECT_DOUBLE_EQ(stats.throttled_time.value_or(-1), c.throttled_time);
	}
}

TEST(FindLimit, SaysWhyWithNoCgroupFileSystem)
{
	/* No /proc and no cgroup file system, as in an empty root. */
	const Limit none = find_limit(std::string(CGROUP_CAPTURES) + "/nonexistent");
	EXPECT_EQ(none.version, 0);
	EXPECT_NE(none.why, "");
}

TEST(FindLimit, NotFromAnotherCgroupWhereTheNamespaceHidesItsOwn)
{
	/* Moved above its namespace's root ("/../.."), under a mount of the
	 * namespace's own; and at the namespace's root under the host's mount,
	 * whose root lies above it ("/../.."). */
	for (const char *name : {"v2-outside", "v2-namespace-unmounted"}) {
		const Limit got = find_limit(std::string(CGROUP_CAPTURES) + "/" + name + "/fs");
		EXPECT_EQ(got.version, 2) << name;
		EXPECT_TRUE(got.outside) << name;
		EXPECT_FALSE(got.quota) << name;
		EXPECT_EQ(got.dir, "") << name;
		const CpuStats stats = read_stats(std::string(CGROUP_CAPTURES) + "/" + name + "/fs", got);
		EXPECT_FALSE(stats.usage) << name;
		EXPECT_FALSE(stats.periods) << name;
	}
}

TEST(FindLimit, BurstOfTheLimitingCgroup)
{
	const std::string dir = std::string(CGROUP_CAPTURES) + "/v2-systemd-burst/fs";
	const Limit got = find_limit(dir);
	EXPECT_EQ(got.quota_us, 50000);
	EXPECT_EQ(got.burst_us, 20000);
	/* Without a quota a burst means nothing, and none is read. */
	EXPECT_EQ(find_limit(std::string(CGROUP_CAPTURES) + "/v2-systemd-scope/fs").burst_us, 0);
}

TEST(ParseMountinfo, FormsNoCaptureHolds)
{
	struct Case {
		const char *what, *line;
		std::string root, point, fstype, option;
	};
	const Case cases[] = {
	    {"optional fields", "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 master:1 "
	        "propagate_from:2 - cgroup2 cgroup2 rw,nsdelegate",
	        "/", "/sys/fs/cgroup", "cgroup2", "nsdelegate"},
	    {"cpu and cpuacct in one hierarchy", "36 25 0:31 / /sys/fs/cgroup/cpu,cpuacct "
	        "rw,relatime shared:15 - cgroup cgroup rw,cpu,cpuacct",
	        "/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "cpuacct"},
	    {"escaped blanks", "40 1 0:40 /a\\040b /mnt/my\\040cgroup\\011x rw - cgroup2 none rw",
	        "/a b", "/mnt/my cgroup\tx", "cgroup2", "rw"},
	    {"a backslash", "41 1 0:41 / /mnt/back\\134slash rw - cgroup2 none rw",
	        "/", "/mnt/back\\slash", "cgroup2", "rw"},
	};
	for (const Case &c : cases) {
		const std::vector<Mount> got = parse_mountinfo(c.line);
		ASSERT_EQ(got.size(), 1U) << c.what;
		EXPECT_EQ(got[0].root, c.root) << c.what;
		EXPECT_EQ(got[0].point, c.point) << c.what;
		EXPECT_EQ(got[0].fstype, c.fstype) << c.what;
		EXPECT_NE(std::find(got[0].options.begin(), got[0].options.end(), c.option),
		    got[0].options.end()) << c.what;
	}
	/* A line cut short has no file system type, and is left out. */
	EXPECT_TRUE(parse_mountinfo("42 1 0:42 / /mnt rw shared:1").empty());
}

TEST(ParseProcCgroup, PathsOutsideTheNamespace)
{
	const std::vector<CgroupLine> got =
	    parse_proc_cgroup("4:cpu,cpuacct:/a/b\n0::/../../user.slice/x.scope\n");
	ASSERT_EQ(got.size(), 2U);
	EXPECT_EQ(got[0].controllers, (std::vector<std::string>{"cpu", "cpuacct"}));
	EXPECT_EQ(got[0].path, "/a/b");
	EXPECT_TRUE(got[1].controllers.empty());
	EXPECT_EQ(got[1].path, "/../../user.slice/x.scope");
}

TEST(ParseCpus, AsPeopleWriteThem)
{
	const std::pair<const char *, double> good[] = {
	    {"2", 2}, {"0.5", 0.5}, {"500m", 0.5}, {"1500m", 1.5}, {"0.25m", 0.00025},
	    {"64", 64}, {"007", 7},
	};
	for (const auto &[text, want] : good) {
		double got = 0;
		EXPECT_TRUE(parse_cpus(text, &got)) << text;
		EXPECT_DOUBLE_EQ(got, want) << text;
	}
	for (const char *bad : {"", "m", "0", "0m", "-1", "+1", ".5", "5.", "1.2.3", "5mm",
	         "1 ", " 1", "1e3", "0x10", "inf", "nan", "2cpu", "1000001"}) {
		double got = 0;
		EXPECT_FALSE(parse_cpus(bad, &got)) << "'" << bad << "'";
	}
}

TEST(Verdict, Table)
{
	struct Case {
		const char *what;
		Figures f;
		Verdict want;
		Params p = {};
	};
	Params loose;
	loose.tolerance = 0.5;
	Params tight;
	tight.tolerance = 0.01;
	const auto no_quota = [](Figures &f) {
		f.copies = 2;
		f.seconds = 1;
		f.capacity = 2;
		f.quota = false;
		f.quota_cpus = 0;
		f.period = 0;
		f.periods = f.throttled = std::nullopt;
		f.found = f.found_after = 2;
	};
	const Case cases[] = {
	    {"on time", half_cpu(4.0), Verdict::ok},
	    {"one period early", half_cpu(3.95), Verdict::ok},
	    {"one period early on a short run",
	        with(half_cpu(1.93), [](Figures &f) { f.seconds = 1; }), Verdict::ok},
	    {"twice as fast", with(half_cpu(2.0), [](Figures &f) { f.throttled = 0; }),
	        Verdict::faster},
	    {"fast past the margin, loose tolerance",
	        half_cpu(3.7), Verdict::faster, loose},
	    {"early within the margin, tight tolerance",
	        with(half_cpu(9.85), [](Figures &f) { f.seconds = 5; }), Verdict::faster, tight},
	    {"no quota, on time", with(half_cpu(1.02), no_quota), Verdict::ok},
	    {"no quota, slow", with(half_cpu(1.5), no_quota), Verdict::slower_contention},
	    {"throttled all along", with(half_cpu(6.0), [](Figures &f) { f.throttled = 59; }),
	        Verdict::slower_throttled},
	    {"quota not reached", with(half_cpu(6.0), [](Figures &f) { f.throttled = 20; }),
	        Verdict::slower_contention},
	    {"idle in the middle", with(half_cpu(6.0), [](Figures &f) { f.periods = f.throttled = 40; }),
	        Verdict::slower_contention},
	    /* A burst of 0.4 s lets 2 s of work at 0.5 CPU end 0.8 s sooner. */
	    {"early by what the burst allows", with(half_cpu(3.25), [](Figures &f) { f.burst = 0.4; }),
	        Verdict::ok},
	    {"early past what the burst allows", with(half_cpu(2.9), [](Figures &f) { f.burst = 0.4; }),
	        Verdict::faster},
	    {"other work got the rest of the quota", with(half_cpu(8.0), [](Figures &f) {
	        f.group_usage = 4.0; f.throttled = 20; }), Verdict::ok_shared},
	    /* Other work of a tenth of the copies' time: sharing, not noise. */
	    {"a little other work got the rest of the quota", with(half_cpu(4.6), [](Figures &f) {
	        f.group_usage = 2.2; f.throttled = 20; }), Verdict::ok_shared},
	    {"other work, and the group short of its quota", with(half_cpu(8.0), [](Figures &f) {
	        f.group_usage = 3.0; f.throttled = 20; }), Verdict::slower_contention},
	    {"slow, with no other work", with(half_cpu(8.0), [](Figures &f) {
	        f.group_usage = 2.01; f.throttled = 20; }), Verdict::slower_contention},
	    {"the limit intended", with(half_cpu(4.0), [](Figures &f) { f.expect = 0.503; }),
	        Verdict::ok},
	    {"not the limit intended", with(half_cpu(4.0), [](Figures &f) { f.expect = 1; }),
	        Verdict::unexpected_limit},
	    {"ten times tighter than intended", with(half_cpu(4.0), [](Figures &f) { f.expect = 5; }),
	        Verdict::unexpected_limit},
	    {"changed during the check", with(half_cpu(3.0), [](Figures &f) {
	        f.found_after = 1; f.expect = 0.5; }), Verdict::limit_changed},
	    /* Two copies of 1 s, on two CPUs with no quota, that took 1.5 s: 1.33 CPU got. */
	    {"slowed, but the request got", with(half_cpu(1.5), [no_quota](Figures &f) {
	        no_quota(f); f.request = 1.2; }), Verdict::ok_request},
	    {"slowed below the request", with(half_cpu(1.5), [no_quota](Figures &f) {
	        no_quota(f); f.request = 1.5; }), Verdict::request_not_held},
	    {"on time, with a request larger than the copies can use", with(half_cpu(1.05), [no_quota](Figures &f) {
	        no_quota(f); f.request = 4; }), Verdict::ok},
	    {"over-throttled whatever the request", with(half_cpu(6.0), [](Figures &f) {
	        f.throttled = 59; f.request = 0.5; }), Verdict::slower_throttled},
	    {"less than the weights entitle", with(half_cpu(1.5), [no_quota](Figures &f) {
	        no_quota(f); f.request = 1.2; f.share.entitled = 1.6; f.share.got = 1.34;
	        f.share.busy = true; }), Verdict::share_not_held},
	    {"what the weights entitle, though short of the request", with(half_cpu(1.5),
	        [no_quota](Figures &f) { no_quota(f); f.request = 1.5; f.share.entitled = 1.4;
	        f.share.got = 1.34; f.share.busy = true; }), Verdict::request_not_held},
	    {"short of the weights, but stopped meanwhile", with(half_cpu(1.5), [no_quota](Figures &f) {
	        no_quota(f); f.share.entitled = 1.6; f.share.got = 1.34; f.share.busy = true;
	        f.blocked = 0.5; }), Verdict::slower_contention},
	    {"short of the weights beside idle siblings", with(half_cpu(1.5), [no_quota](Figures &f) {
	        no_quota(f); f.request = 1.2; f.share.entitled = 1.6; f.share.got = 1.34; }),
	        Verdict::ok_request},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(verdict_row(judge(c.f, c.p).verdict).name, verdict_row(c.want).name) << c.what;
		EXPECT_EQ(held(judge(c.f, c.p).verdict), held(c.want)) << c.what;
	}
	EXPECT_NE(judge(cases[13].f).message.find("other work"), std::string::npos);
}

/*
 * The smallest deviation a run can tell, each way, and the bounds it sets:
 * early past one period and the clocks' slack is faster, and so is a
 * cgroup short of its quota in the throttled periods past what they can
 * leave unused, though within the tolerance.  Each bound is tried a hair
 * inside and a hair outside.
 */
TEST(Resolution, BoundsOnBothSides)
{
	/* Held to half a CPU and throttled in every period, the cgroup getting g of its quota. */
	const auto throttled = [](double wall, double got) {
		Figures f = half_cpu(wall);
		f.group_usage = got * static_cast<double>(*f.throttled) * f.quota_cpus * f.period;
		return f;
	};
	struct Case {
		const char *what;
		Figures f;
		double fast, slow; /* the resolution, as shares of the expected time */
	};
	/*
	 * 2 s at 0.5 CPU: 4 s expected, a period of 0.1 s, 40 periods
	 * throttled, and the one CPU the copy runs on holding back a slice.
	 * Late, a run can hide what the period it ended in got, uncounted, and
	 * the slice each of the 2 CPUs may hold from before it: 0.2 quotas.
	 */
	const Params p;
	const double clock_slack = p.clock_slack;
	const double bandwidth_slice = p.bandwidth_slice;
	const double one_period = (0.1 + clock_slack) / 4;
	const double forty = (0.05 + bandwidth_slice) / (40 * 0.05);
	const double held_quotas = 2 * bandwidth_slice / 0.05;
	const double late_forty = 1 - ((1 - forty) * 40 - held_quotas) / 41;
	const double six_hundred = (0.05 + bandwidth_slice) / (600 * 0.05);
	const Case cases[] = {
	    {"one period", throttled(4.0, 1), one_period, late_forty},
	    {"a burst", with(throttled(4.0, 1), [](Figures &f) { f.burst = 0.4; }),
	        one_period + 0.2, late_forty},
	    {"a longer run resolves finer", with(throttled(60, 1), [](Figures &f) { f.seconds = 30; }),
	        (0.1 + clock_slack) / 60, 1 - ((1 - six_hundred) * 600 - held_quotas) / 601},
	    /* A quota of 0.2 s, of which each CPU holds a quarter of a tenth. */
	    {"many copies, each CPU holding back a slice", with(throttled(4.0, 1), [](Figures &f) {
	        f.copies = 8; f.seconds = 1; f.quota_cpus = 2; f.capacity = 2;
	        f.group_usage = 40 * 0.2; }), (0.1 + clock_slack) / 4,
	        1 - ((1 - (0.2 + 2 * bandwidth_slice) / (40 * 0.2)) * 40 - 0.05) / 41},
	    {"a run shorter than a period", with(throttled(0.05, 1), [](Figures &f) {
	        f.seconds = 1; f.quota_cpus = 20; f.capacity = 2; f.periods = 1; f.throttled = 0;
	        f.group_usage = std::nullopt; }), 0.1, 0.1},
	    /*
	     * Early, periods contention left unthrottled hide a looser quota: only
	     * the throttled ones bound it, by the quota got in them and the slack,
	     * and never throttled, by the CPU the copy can run on, twice the quota.
	     */
	    {"contention, not throttling", with(half_cpu(4.0), [](Figures &f) { f.throttled = 20; }),
	        1, 0.1},
	    {"30 of 40 throttled", with(throttled(4.0, 1), [](Figures &f) { f.throttled = 30; }),
	        2.0 / (30 * 0.05) - 1 + (0.05 + bandwidth_slice) / (30 * 0.05), 0.1},
	    {"never throttled", with(throttled(4.0, 1), [](Figures &f) { f.throttled = 0; }), 1, 0.1},
	    /* Any of the unthrottled periods may have got the whole quota. */
	    {"3 of 40 periods unthrottled: no finer than the tolerance", with(throttled(4.0, 1),
	        [](Figures &f) { f.throttled = 37; }),
	        2.0 / (37 * 0.05) - 1 + (0.05 + bandwidth_slice) / (37 * 0.05), 0.1},
	    {"1 of 40 unthrottled", with(throttled(4.0, 1), [](Figures &f) {
	        f.throttled = 39; f.group_usage = 39 * 0.05; }),
	        (0.05 + bandwidth_slice) / (39 * 0.05),
	        1 - ((1 - (0.05 + bandwidth_slice) / (39 * 0.05)) * 39 - held_quotas) / 41},
	    {"a quota above the CPUs the copy can run on", with(throttled(4.0, 1), [](Figures &f) {
	        f.quota_cpus = 1.5; f.capacity = 1; f.throttled = 0; }), (0.1 + clock_slack) / 2, 0.1},
	};
	for (const Case &c : cases) {
		const Resolution r = judge(c.f).resolution;
		EXPECT_NEAR(r.fast, c.fast, 1e-9) << c.what;
		EXPECT_NEAR(r.slow, c.slow, 1e-9) << c.what;
		const double expected = judge(c.f).expected;
		Figures inside = c.f;
		Figures outside = c.f;
		inside.wall = expected * (1 - judge(c.f).allowed_early + 1e-4);
		outside.wall = expected * (1 - judge(c.f).allowed_early - 1e-4);
		EXPECT_NE(judge(inside).verdict, Verdict::faster) << c.what;
		EXPECT_EQ(judge(outside).verdict, Verdict::faster) << c.what;
	}
	/* The slow side, on a run that took its time but got too little a period. */
	const double got_inside = 1 - forty + 1e-4;
	const double got_outside = 1 - forty - 1e-4;
	EXPECT_EQ(judge(throttled(4.0, got_inside)).verdict, Verdict::ok);
	EXPECT_EQ(judge(throttled(4.0, got_outside)).verdict, Verdict::slower_throttled);
	EXPECT_EQ(judge(throttled(4.2, 0.95)).verdict, Verdict::slower_throttled);
	/* Unthrottled periods make the resolution coarser, not the cgroup less short. */
	const Figures short_beside_unthrottled = with(throttled(4.2, 0.95), [](Figures &f) {
	    *f.group_usage *= 38.0 / static_cast<double>(*f.throttled); f.throttled = 38; });
	EXPECT_EQ(judge(short_beside_unthrottled).verdict, Verdict::slower_throttled);
	/* Short past what the throttled periods leave unused, which the words name. */
	const std::string short_text = judge(short_beside_unthrottled).message;
	EXPECT_NE(short_text.find("got 95.0 % of its quota in each, short by more than the 2.9 %"),
	    std::string::npos) << short_text;
	/* Unless the throttled periods may have got it all, the unthrottled nothing. */
	EXPECT_EQ(judge(with(throttled(4.2, 0.95), [](Figures &f) { f.throttled = 38; })).verdict,
	    Verdict::ok);
	EXPECT_NE(judge(throttled(4.2, 0.95)).message.find(
	    "got 95.0 % of its quota in each"), std::string::npos);
	/* Short of its quota, but in periods contention left unthrottled: the tolerance holds. */
	EXPECT_EQ(judge(with(throttled(4.2, 0.95), [](Figures &f) { f.throttled = 20; })).verdict,
	    Verdict::ok);
	const std::string held = judge(throttled(4.0, 1)).message;
	EXPECT_NE(held.find("held to within +2.8/-5.6 %"), std::string::npos) << held;
}

TEST(Causes, TheLargestNamesWhyARunWasSlow)
{
	struct Case {
		const char *what;
		Figures f;
		const char *largest;
		double seconds;
	};
	/* Held to half a CPU, one copy waits 2 s of its 4 and each is throttled as long. */
	Figures throttled = half_cpu(6.0);
	throttled.throttled_time = 3.9;
	throttled.run_queue = 3.9;
	Figures shared = half_cpu(8.0);
	shared.group_usage = 4.0 + 0.01;
	shared.checker_cpu = 0.01;
	shared.run_queue = 5.9;
	shared.throttled_time = 5.9;
	/* Two copies on one CPU with no quota, each waiting past its share. */
	Figures queued;
	queued.copies = 2;
	queued.seconds = 1;
	queued.cpus = 1;
	queued.capacity = 1;
	queued.wall = 3;
	queued.copies_cpu = 2;
	queued.group_usage = 2;
	queued.run_queue = 2;
	queued.steal = 0.1;
	/* Another process in the cgroup on its one CPU: the copy waits, the cgroup is under pressure. */
	Figures beside = queued;
	beside.copies = 1;
	beside.seconds = 2;
	beside.wall = 4;
	beside.group_usage = 4;
	beside.pressure = 4;
	beside.steal = std::nullopt;
	/* Frozen for 3 s of a run held to half a CPU, as a v1 freezer did it:
	 * the cgroup's other work is noise beside the time it was stopped. */
	Figures frozen = half_cpu(7.0);
	frozen.periods = 40;
	frozen.throttled = 40;
	frozen.throttled_time = 2.0;
	frozen.run_queue = 2.0;
	frozen.group_usage = 2.02;
	frozen.blocked = 3.0;
	/* Stopped for half the excess, beside other work that took all of it. */
	Figures stopped_beside = beside;
	stopped_beside.blocked = 1.0;
	/* Stopped 1.50 s of a 1.54 s excess in the root cgroup, where every
	 * other process on a busy machine is other work, and took all of it. */
	Figures stopped_busy = beside;
	stopped_busy.wall = 3.54;
	stopped_busy.group_usage = 5.6;
	stopped_busy.blocked = 1.50;
	const Case cases[] = {
	    {"stopped for most of it, on a busy machine", stopped_busy, "stopped or blocked", 1.50},
	    {"throttled past the quota's share", throttled, "throttling", 1.9},
	    {"other work, though the wait is longer", beside, "other work in the cgroup", 2.0},
	    {"other work in the cgroup", shared, "other work in the cgroup", 4.0},
	    {"waiting for the CPU", queued, "waiting on a run queue", 1.0},
	    {"frozen", frozen, "stopped or blocked", 3.0},
	    {"other work, larger than a stop", stopped_beside, "other work in the cgroup", 2.0},
	};
	for (const Case &c : cases) {
		double seconds = 0;
		const Cause *got = largest_cause(judge(c.f).causes, &seconds);
		ASSERT_NE(got, nullptr) << c.what;
		EXPECT_STREQ(got->name, c.largest) << c.what;
		EXPECT_NEAR(seconds, c.seconds, 1e-9) << c.what;
	}
	/* As in the systemd guest: other work beside the copy on the other CPU,
	 * both throttled, 11.9 s summed over the CPUs: no more than the 4 s
	 * excess is put down to throttling. */
	Figures beside_throttled = shared;
	beside_throttled.throttled_time = 11.9;
	EXPECT_EQ(judge(beside_throttled).causes.throttling, 4.0);
	double largest = 0;
	EXPECT_STREQ(largest_cause(judge(beside_throttled).causes, &largest)->name, "other work in the cgroup");
	/* Nothing known, nothing named; nor a cause below a tenth of the excess. */
	Figures none = half_cpu(6.0);
	double seconds = 0;
	EXPECT_EQ(largest_cause(judge(none).causes, &seconds), nullptr);
	Figures unexplained = frozen;
	unexplained.blocked = std::nullopt;
	unexplained.throttled_time = 2.1;
	EXPECT_NEAR(judge(unexplained).causes.other_work.value_or(-1), 0.04, 1e-9);
	EXPECT_EQ(largest_cause(judge(unexplained).causes, &seconds), nullptr);
	EXPECT_NE(judge(unexplained).message.find("nothing measured accounts"),
	    std::string::npos) << judge(unexplained).message;
	/* What was measured first, then what it means, then what it is not. */
	EXPECT_EQ(judge(frozen).message, "slower by 75.0 %; the largest "
	    "cause: stopped or blocked, 3.00 s: a copy was stopped, frozen or blocked, neither "
	    "running nor waiting to run; not explained by throttling");
	EXPECT_EQ(judge(queued).message, "slower by 50.0 %; the largest "
	    "cause: waiting on a run queue, 1.00 s: the CPUs were busy with other work "
	    "(contention); not explained by throttling");
}

}

namespace {

/* Each verdict's page: one series set, whichever verdict it gives. */
TEST(LimitMetrics, EveryVerdictOnTheSameSeries)
{
	struct Case {
		Verdict verdict;
		const char *name, *ok;
	};
	const Case cases[] = {
	    {Verdict::ok, "ok", "1"},
	    {Verdict::ok_shared, "ok", "1"},
	    {Verdict::faster, "faster", "0"},
	    {Verdict::slower_throttled, "slower-over-throttled", "0"},
	    {Verdict::slower_contention, "slower-not-throttled", "0"},
	    {Verdict::unexpected_limit, "unexpected-limit", "0"},
	    {Verdict::limit_changed, "limit-changed", "0"},
	    {Verdict::ok_request, "ok", "1"},
	    {Verdict::request_not_held, "request-not-held", "0"},
	    {Verdict::share_not_held, "share-not-held", "0"},
	};
	Report r;
	r.origin = {"n1", "SLURMD_NODENAME", "7", "0", ""};
	r.run.wall = 1.25;
	r.run.expect = 0.5;
	r.run.found = 0.5;
	r.run.run_queue = 0.2;
	const std::string labels = "node=\"n1\",job=\"7\",task=\"0\"";
	std::vector<std::string> first;
	for (const Case &c : cases) {
		r.judgement = judge(r.run);
		r.judgement.verdict = c.verdict;
		const std::string page = limit_metrics(r, 1796927255.5);
		const std::vector<std::string> series = series_of(page);
		if (first.empty())
			first = series;
		EXPECT_EQ(series, first) << c.name;
		EXPECT_EQ(value_of(page, "cpuspend_limit_check_ok{" + labels + "}"), c.ok) << c.name;
		EXPECT_EQ(value_of(page, "cpuspend_limit_check_verdict{" + labels + ",verdict=\"" +
		    c.name + "\"}"), "1") << c.name;
		int ones = 0;
		for (const std::string &s : series) {
			if (s.rfind("cpuspend_limit_check_verdict{", 0) == 0)
				ones += value_of(page, s) == "1" ? 1 : 0;
		}
		EXPECT_EQ(ones, 1) << c.name;
		EXPECT_EQ(value_of(page, "cpuspend_limit_check_ratio{" + labels + "}"), "1.25");
		EXPECT_EQ(value_of(page, "cpuspend_limit_check_expected_limit_cpus{" + labels + "}"),
		    "0.5");
		EXPECT_EQ(value_of(page, "cpuspend_limit_check_slow_seconds{" + labels +
		    ",cause=\"run_queue\"}"), "0.2");
		EXPECT_EQ(value_of(page, "cpuspend_limit_check_last_run_timestamp_seconds{" + labels +
		    "}"), "1796927255.5");
		if (have_promtool()) {
			EXPECT_EQ(promtool_problems(page), "") << c.name;
		}
	}
	const std::string cannot = cannot_check_metrics(r.origin, 0.5);
	EXPECT_EQ(value_of(cannot, "cpuspend_limit_check_ok{" + labels + "}"), "0");
	EXPECT_EQ(value_of(cannot, "cpuspend_limit_check_verdict{" + labels +
	    ",verdict=\"cannot-check\"}"), "1");
	EXPECT_EQ(value_of(cannot, "cpuspend_limit_check_verdict{" + labels +
	    ",verdict=\"ok\"}"), "0");
	EXPECT_NE(value_of(cannot, "cpuspend_limit_check_last_run_timestamp_seconds{" + labels +
	    "}"), "");
	if (have_promtool()) {
		EXPECT_EQ(promtool_problems(cannot), "");
	}
}

}

/*
 * The run of the copies together, from each copy's clocks: a copy's time
 * that was neither its processor time nor its wait on a run queue is time
 * it was stopped or blocked, and without every copy's wait neither is
 * known.
 */
TEST(CopyTimes, FromEachCopysClocks)
{
	struct Case {
		const char *what;
		std::vector<Copy> copies;
		double wall, cpu, run_queue, blocked;
	};
	const auto copy = [](double started, double ended, double cpu, double waited) {
		Copy c;
		c.started = started;
		c.ended = ended;
		c.cpu = cpu;
		c.waited = known(waited);
		return c;
	};
	const Case cases[] = {
	    {"one, running throughout", {copy(10, 12, 2, 0)}, 2, 2, 0, 0},
	    {"two, the later waiting", {copy(10, 12, 2, 0), copy(10.5, 14, 2, 1.5)}, 4, 4, 0.75, 0},
	    {"stopped, one longer", {copy(10, 13, 1.5, 0.5), copy(10, 12.5, 2, 0)}, 3, 3.5,
	        0.25, 1},
	    {"clocks a hair apart", {copy(10, 12, 2.001, 0)}, 2, 2.001, 0, 0},
	    {"a wait not read", {copy(10, 12, 1, 0.5), copy(10, 13, 1, -1)}, 3, 2, -1, -1},
	};
	for (const Case &c : cases) {
		const CopyTimes t = copy_times(c.copies);
		EXPECT_DOUBLE_EQ(t.wall, c.wall) << c.what;
		EXPECT_DOUBLE_EQ(t.cpu, c.cpu) << c.what;
		/* -1: not known. */
		EXPECT_DOUBLE_EQ(t.run_queue.value_or(-1), c.run_queue) << c.what;
		EXPECT_DOUBLE_EQ(t.blocked.value_or(-1), c.blocked) << c.what;
	}
}
