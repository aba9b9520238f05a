// SPDX-License-Identifier: ISC
/*
 * The kernel's weighting, CPU by CPU, worked by hand: what a copy gets of
 * each CPU from where the runnable tasks sat, the floor that gives, and
 * the share and request verdicts judged against it.
 */

#include "placement.h"
#include "verdict.h"

#include "limit_figures.h"

#include <gtest/gtest.h>

#include <vector>

using namespace check_limit;

namespace {

/* A copy, and tasks that are not, of group g on a CPU. */
Seen
copy_on(int cpu)
{
	return {0, cpu, true};
}

Seen
task_on(std::size_t group, int cpu)
{
	return {group, cpu, false};
}

TEST(Placement, EachCpuIsWeighedApart)
{
	struct Case {
		const char *what;
		Sample sample;
		std::vector<double> weights;
		double want;
	};
	const Case cases[] = {
	    /* CPU 0 holds the check's whole 1024 and half of the rival's. */
	    {"beside one of a rival's two tasks", {copy_on(0), task_on(1, 0), task_on(1, 1)},
	        {1024, 1024}, 1024.0 / (1024 + 512)},
	    {"both of the rival's tasks on the other CPU", {copy_on(0), task_on(1, 1), task_on(1, 1)},
	        {1024, 1024}, 1},
	    /* CPU 0: the check's 1024, half of 2048, and all of 512. */
	    {"three groups of unequal weights over two CPUs", {copy_on(0), task_on(1, 0),
	        task_on(1, 1), task_on(2, 0)}, {1024, 2048, 512}, 1024.0 / (1024 + 1024 + 512)},
	    /* The cgroup's 1024 on CPU 0, split between its two tasks there. */
	    {"other work in the check's cgroup beside the copy", {copy_on(0), task_on(0, 0),
	        task_on(1, 1)}, {1024, 1024}, 0.5},
	    /* Half the cgroup's weight on CPU 0, alone there. */
	    {"other work of the check's cgroup on the other CPU", {copy_on(0), task_on(0, 1),
	        task_on(1, 1)}, {1024, 1024}, 1},
	    /* A parent's own task weighs as a group of its own: half of 1024 against 1024. */
	    {"two copies, one beside a task of the parent's", {copy_on(0), copy_on(1), task_on(2, 1)},
	        {1024, 1024}, 1 + 512.0 / (512 + 1024)},
	    {"on one CPU, exact", {copy_on(0), task_on(1, 0), task_on(1, 0)}, {1024, 3072}, 0.25},
	};
	for (const Case &c : cases)
		EXPECT_NEAR(weighed_share(c.sample, c.weights, 1024), c.want, 1e-9) << c.what;
}

TEST(Placement, TheFloorFollowsTasksThatMove)
{
	Placement p;
	p.weights = {1024, 1024};
	p.solo = 1024;
	EXPECT_EQ(mean_share(p).share, -1);
	/* Split, then both on the other CPU, and a sample with no copy runnable, not counted. */
	p.samples = {{copy_on(0), task_on(1, 0), task_on(1, 1)},
	    {copy_on(1), task_on(1, 0), task_on(1, 0)}, {task_on(1, 0), task_on(1, 1)}};
	EXPECT_NEAR(mean_share(p).share, (2.0 / 3 + 1) / 2, 1e-9);
	EXPECT_NEAR(mean_share(p).cpus, 2, 1e-9);
}

TEST(Placement, UnseenTheWidestRange)
{
	/* Every busy sibling's weight beside the copies, on the CPUs they run on. */
	EXPECT_NEAR(widest_floor(1024, {1024}, 1, 2), 0.5, 1e-9);
	EXPECT_NEAR(widest_floor(1024, {2048, 1024}, 2, 2), 0.5, 1e-9);
	EXPECT_NEAR(widest_floor(1024, {}, 4, 2), 2, 1e-9);
}

/*
 * The check's cgroup and a rival under one parent, over 2 s: the parent
 * got pie CPUs, the check got 1 CPU second and the rival the rest.
 */
Shares
level(double pie)
{
	Shares s;
	s.version = 1;
	s.path = {{"/p/check", 1024, 1}, {"/p", 1024, 2 * pie}};
	s.siblings = {{{"/p/rival", 1024, 2 * pie - 1}}};
	return s;
}

TEST(Placement, TheFloorIsOfTheCpusTheLevelSatOn)
{
	Placement p;
	p.weights = {1024, 1024};
	p.solo = 1024;
	/* All three tasks on CPU 0, which the parent had whole: half of it. */
	p.samples = {{copy_on(0), task_on(1, 0), task_on(1, 0)}};
	ShareFigures f;
	f.entitled = 1;
	f.pie = 1;
	per_cpu_floor(f, p, level(1), {2, 1, 2});
	EXPECT_NEAR(f.floor.value_or(-1), 0.5, 1e-9);
	EXPECT_EQ(f.floor_from, "where the tasks sat in 1 sample");
	/* Spread over both CPUs, of which the parent had half each. */
	p.samples = {{copy_on(0), task_on(1, 1), task_on(1, 1)}};
	per_cpu_floor(f, p, level(1), {2, 1, 2});
	EXPECT_NEAR(f.floor.value_or(-1), 0.5, 1e-9);
	/* Unseen: the rival's whole weight beside the copy, and the reason given. */
	p.unseen = "the tasks of /p/rival cannot be read";
	f.pie = 2;
	per_cpu_floor(f, p, level(2), {2, 1, 2});
	EXPECT_NEAR(f.floor.value_or(-1), 0.5, 1e-9);
	EXPECT_NE(f.floor_from.find("widest range the weights allow, since the tasks of /p/rival"),
	    std::string::npos) << f.floor_from;
	/* An idle rival does not count against the copy. */
	per_cpu_floor(f, p, level(0.5), {2, 1, 2});
	EXPECT_NEAR(f.floor.value_or(-1), 1, 1e-9);
}

/* One copy of 2 s with no quota on two CPUs, beside a busy sibling, got got of a CPU. */
Figures
beside_rival(double got, double fluid, double floor)
{
	Figures f;
	f.copies = 1;
	f.seconds = 2;
	f.cpus = 2;
	f.capacity = 1;
	f.periods = f.throttled = std::nullopt;
	f.found = f.found_after = 2;
	f.wall = 2 / got;
	f.copies_cpu = 2;
	f.share.entitled = fluid;
	f.share.got = got;
	f.share.busy = true;
	if (floor >= 0)
		f.share.floor = floor;
	return f;
}

TEST(Placement, VerdictsAgainstTheFloor)
{
	const auto with_request = [](Figures f, double request) {
		f.request = request;
		return f;
	};
	struct Case {
		const char *what;
		Figures f;
		Verdict want;
	};
	const Case cases[] = {
	    /* The fluid share says 0.99, the placement 0.83: 0.88 got is no fault. */
	    {"short of the fluid share, not of the floor", with_request(beside_rival(0.88, 0.99, 0.83),
	        0.3), Verdict::ok_request},
	    {"short of the floor", with_request(beside_rival(0.5, 0.99, 0.83), 0.3),
	        Verdict::share_not_held},
	    {"no floor: the fluid share, as before", with_request(beside_rival(0.88, 0.99, -1), 0.3),
	        Verdict::share_not_held},
	    /* 0.9 requested, 0.16 of it lost to the weighting: 0.74, less the tolerance. */
	    {"short of the request by what the weighting explains",
	        with_request(beside_rival(0.78, 0.99, 0.83), 0.9), Verdict::ok_request},
	    /* A whole CPU requested, 0.1 lost to the weighting: 0.9, less the tolerance. */
	    {"short of the request past it", with_request(beside_rival(0.75, 0.9, 0.8), 1),
	        Verdict::request_not_held},
	    /* Weights that promise less than the request explain nothing. */
	    {"weights short of the request", with_request(beside_rival(0.24, 0.25, 0.25), 0.5),
	        Verdict::request_not_held},
	};
	for (const Case &c : cases)
		EXPECT_EQ(verdict_row(judge(c.f).verdict).name, verdict_row(c.want).name) << c.what;
	/* The weighting's part of the excess: 2 s of work at 0.83 CPU against at 0.99. */
	const Causes c = judge(cases[3].f).causes;
	EXPECT_NEAR(c.per_cpu_weighting.value_or(-1), 2 / 0.83 - 2 / 0.99, 1e-9);
	EXPECT_FALSE(judge(cases[2].f).causes.per_cpu_weighting);
	EXPECT_NE(judge(cases[1].f).message.find("0.830 CPU"),
	    std::string::npos);
}

} // namespace
