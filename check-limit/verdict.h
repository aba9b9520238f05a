// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_CHECK_LIMIT_VERDICT_H
#define CPUSPEND_CHECK_LIMIT_VERDICT_H

/*
 * Whether the limit in force was the one intended and stayed so, whether a
 * group of copies took the wall-clock time that the capacity it was held
 * to allows, and if not, which way it was off and why.
 */

#include <string>

#include "share.h"

/*
 * What the clocks cannot tell apart in a run: starting the copies, reaping
 * them and the scheduler's own slices, in wall-clock seconds.
 */
constexpr double clock_slack = 0.01;
/*
 * The runtime a CPU takes from a group's quota at a time
 * (sched_cfs_bandwidth_slice_us): what a throttled period may leave unused
 * on each CPU, or carry into the next.
 */
constexpr double bandwidth_slice = 0.005;

/* How far the limit found may be from the one intended, as a fraction. */
constexpr double expect_margin = 0.01;

/* Fractions are shown as percentages. */
constexpr double percent = 100;

/* Unknown figures are -1. */
struct Figures {
	int copies = 1;
	int seconds = 1;
	double tolerance = 0;    /* a fraction: 0.1 for 10 % */
	int cpus = 1;            /* allowed CPUs */
	double capacity = 1;     /* processors the copies can have */
	bool quota = false;
	double quota_cpus = 0;
	double period = 0;       /* seconds, with a quota */
	double burst = 0;        /* seconds of processor time the limiting cgroup may run ahead */
	double wall = 0;         /* the group's wall-clock time */
	long long periods = -1;  /* enforcement periods while the copies ran */
	long long throttled = -1; /* of which throttled */
	double throttled_time = -1; /* seconds, summed over the CPUs */
	double copies_cpu = 0;   /* processor seconds of the copies */
	double checker_cpu = 0;  /* and of the checker, which shares the limit */
	double group_usage = -1; /* of the cgroup whose limit applies, all its work included */
	double run_queue = -1;   /* seconds each copy waited on a run queue, on average */
	double blocked = -1;     /* the most seconds a copy was neither running nor runnable */
	double pressure = -1;    /* seconds in which some task waited for a CPU */
	double steal = -1;       /* seconds the hypervisor took, per CPU */
	double expect = 0;       /* the limit intended, in processors; 0 when none was given */
	double found = 0;        /* the limit in force: the quota's processors, else the CPUs */
	double found_after = 0;  /* the same, read again after the run */
	double request = 0;      /* CPUs the copies are promised under contention; 0 when none */
	ShareFigures share;      /* what the weights entitled the check's cgroup to */
};

enum class Verdict {
	ok,
	ok_shared,        /* slow, but the cgroup got its quota: other work shared it */
	ok_request,       /* slowed by contention, but the copies got their request */
	faster,
	slower_throttled,
	slower_contention,
	unexpected_limit, /* not the limit intended */
	limit_changed,    /* changed while the copies ran */
	request_not_held, /* slowed by contention below the request */
	share_not_held,   /* got less than the weights entitled the copies to */
};

/* Each verdict of a name of its own, in the order the metrics list them. */
extern const Verdict all_verdicts[8];

/*
 * The time past the expected, in wall-clock seconds, that each of what the
 * kernel counts can account for, or -1 where it cannot be read.  They
 * overlap: time throttled is also time on a run queue, and under pressure.
 * Throttling, other work and steal are causes; waiting on a run queue and
 * pressure are what a cause does to the copies.  A copy that was stopped,
 * frozen or blocked was neither running nor waiting to run, so that time
 * overlaps none of the others.
 */
struct Causes {
	double excess = 0; /* the wall-clock time past the expected */
	double throttling = -1;
	double other_work = -1;
	double run_queue = -1;
	double blocked = -1;
	double pressure = -1;
	double steal = -1;
	double per_cpu_weighting = -1;
};

/*
 * A number of processors as people write them: 2, 0.5, or Kubernetes'
 * 500m; false for anything else, and for none at all.
 */
bool parse_cpus(const std::string &text, double *cpus);

double expected_seconds(const Figures &f);
/* The share of the expected time by which a run may be early without failing. */
double allowed_early(const Figures &f);

/*
 * The smallest deviation this run can tell each way, as shares of the
 * expected time: early, from the enforcement period, the clocks and a burst;
 * late, where throttling explains the run, from what the throttled periods
 * can leave unused, what the unthrottled may have got and the runtime CPUs
 * may hold over, and else the
 * tolerance, since contention may slow a run that held.
 */
struct Resolution {
	double fast = 0;
	double slow = 0;
	bool fast_fine = true;  /* the fast side is told by the run's end */
	bool slow_fine = false; /* the slow side is told by the throttled periods */
};
Resolution resolution(const Figures &f);
/*
 * Throttled in nearly every period, yet the limiting cgroup got less than
 * its quota in them by more than they can leave unused: over-throttled,
 * whatever the tolerance.
 */
bool short_of_quota(const Figures &f);
/* How much less a throttled period may have got than the quota got says, for the unthrottled. */
double unthrottled_doubt(const Figures &f);
/* The share of its quota the limiting cgroup got in each throttled period, or -1. */
double quota_got(const Figures &f);
/* Processor seconds the cgroup used for other work than the copies and the checker. */
double other_work(const Figures &f);
Verdict judge(const Figures &f);
/* Whether the verdict says the check passed. */
bool held(Verdict v);

/* The CPU the copies got: their processor time over the wall-clock time. */
double got_cpus(const Figures &f);
/* The CPU a request promises the copies: no more than they can use. */
double promised_cpus(const Figures &f);
/* The CPU the weights entitled the copies to, or -1 where it is not known. */
double entitled_cpus(const Figures &f);
/*
 * The least CPU the kernel's weighting, CPU by CPU, gave the copies, or
 * where that is not known the weights' fluid share.
 */
double floor_cpus(const Figures &f);
/*
 * Why the share was not tested, or nullptr when it was: the copies,
 * runnable throughout, were held below what they could use while a
 * sibling weighed was busy.
 */
const char *share_untested(const Figures &f);
Causes causes(const Figures &f);
/*
 * A cause below this share of the time past the expected is not named as
 * the largest: it does not say why the run was slow.
 */
constexpr double least_cause_share = 0.1;

/*
 * The name of the largest cause, or nullptr when none accounts for a tenth
 * of the excess; its seconds in *seconds.  Time stopped that is most of the
 * excess is named first, since every other figure overlaps it.  Else the first of stopped time, other
 * work, steal and throttling that accounts for half the excess or more is
 * named before a larger wait, which only says that the copies waited.
 */
const char *largest_cause(const Causes &c, double *seconds);
const char *verdict_name(Verdict v);
std::string verdict_text(Verdict v, const Figures &f);

#endif
