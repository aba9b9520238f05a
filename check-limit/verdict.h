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
#include "verdicts.h"

namespace check_limit {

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

/* Each verdict: 0 when the limit held.  Names are unique but for the kinds of ok. */
extern const VerdictRow<Verdict> verdict_table[10];

const VerdictRow<Verdict> &verdict_row(Verdict v);
/* The row a report's verdict names, or nullptr for a name no verdict has. */
const VerdictRow<Verdict> *verdict_named(const std::string &name);
const char *verdict_name(Verdict v);
/* Whether the verdict says the check passed. */
bool held(Verdict v);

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
 * Each cause of a slow run, in the order the views list them, and as each
 * names it: the message, the table, and the metrics' label.  The
 * rank is the order largest_cause weighs them in; the first four are
 * causes proper, the rest what a cause does.  The meaning is what the
 * cause says of a slow run that throttling does not explain.
 */
struct Cause {
	double Causes::*seconds;
	int rank;
	const char *name;
	const char *label;
	const char *metric; /* the JSON's key is it and "_seconds" */
	const char *meaning;
};
extern const Cause cause_table[7];

/*
 * A cause below this share of the time past the expected is not named as
 * the largest: it does not say why the run was slow.
 */
constexpr double least_cause_share = 0.1;

/*
 * The largest cause, or nullptr when none accounts for a tenth of the
 * excess; its seconds in *seconds.  Time stopped that is most of the
 * excess is named first, since every other figure overlaps it.  Else the
 * first of stopped time, other work, steal and throttling that accounts for
 * half the excess or more is named before a larger wait, which only says
 * that the copies waited.
 */
const Cause *largest_cause(const Causes &c, double *seconds);

/*
 * The smallest deviation this run can tell each way, as shares of the
 * expected time: early, from the enforcement period, the clocks and a burst;
 * late, where throttling explains the run, from what the throttled periods
 * can leave unused, what the unthrottled may have got and the runtime CPUs
 * may hold over, and else the tolerance, since contention may slow a run
 * that held.
 */
struct Resolution {
	double fast = 0;
	double slow = 0;
	bool fast_fine = true;  /* the fast side is told by the run's end */
	bool slow_fine = false; /* the slow side is told by the throttled periods */
};

/*
 * The verdict on a run, and every figure behind it that a view shows:
 * the views format these and work nothing out again.  Unknown figures
 * are -1.
 */
struct Judgement {
	Verdict verdict = Verdict::ok;
	double expected = 0;      /* wall-clock seconds at the capacity */
	double ratio = 0;         /* the wall-clock time over the expected */
	double excess = 0;        /* wall-clock seconds past the expected */
	double allowed_early = 0; /* the share of the expected a run may be early by */
	Resolution resolution;
	double quota_got = -1;    /* the share of its quota got in each throttled period */
	double quota_margin = -1; /* how far short of it the limit may still hold */
	double quota_doubt = 0;   /* how much less it may be, for the unthrottled periods */
	double other_work = -1;   /* processor seconds of other work in the limiting cgroup */
	double got = 0;           /* the CPU the copies got */
	double promised = 0;      /* the CPU the request promises them */
	double entitled = -1;     /* the CPU the weights entitled them to */
	double floor = -1;        /* the least the kernel's weighting gave them, else entitled */
	const char *untested = nullptr; /* why the share was not tested */
	Causes causes;
	const Cause *largest = nullptr; /* of a slow run */
	double largest_seconds = 0;
	std::string message;
};

/*
 * A number of processors as people write them: 2, 0.5, or Kubernetes'
 * 500m; false for anything else, and for none at all.
 */
bool parse_cpus(const std::string &text, double *cpus);

Judgement judge(const Figures &f);

} // namespace check_limit

#endif
