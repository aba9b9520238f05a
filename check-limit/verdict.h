// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_CHECK_LIMIT_VERDICT_H
#define CPUSPEND_CHECK_LIMIT_VERDICT_H

/*
 * Whether the limit in force was the one intended and stayed so, whether a
 * group of copies took the wall-clock time that the capacity it was held
 * to allows, and if not, which way it was off and why.
 */

#include <optional>
#include <string>

#include "share.h"
#include "verdicts.h"

namespace check_limit {

/*
 * A run as the measure step read it: what was asked of it, and what the
 * clocks, the cgroup and /proc said.  A reading the kernel may not give
 * is empty where it did not.
 */
struct Run {
	int copies = 1;
	int seconds = 1;
	int cpus = 1;            /* allowed CPUs */
	double capacity = 1;     /* processors the copies can have */
	bool quota = false;
	double quota_cpus = 0;
	double period = 0;       /* seconds, with a quota */
	double burst = 0;        /* seconds of processor time the limiting cgroup may run ahead */
	double wall = 0;         /* the group's wall-clock time */
	std::optional<long long> periods;     /* enforcement periods while the copies ran */
	std::optional<long long> throttled;   /* of which throttled */
	std::optional<double> throttled_time; /* seconds, summed over the CPUs */
	double copies_cpu = 0;   /* processor seconds of the copies */
	double checker_cpu = 0;  /* and of the checker, which shares the limit */
	std::optional<double> group_usage; /* of the cgroup whose limit applies, all its work */
	std::optional<double> run_queue; /* seconds each copy waited on a run queue, on average */
	std::optional<double> blocked;   /* the most seconds a copy was neither running nor runnable */
	std::optional<double> pressure;  /* seconds in which some task waited for a CPU */
	std::optional<double> steal;     /* seconds the hypervisor took, per CPU */
	double expect = 0;       /* the limit intended, in processors; 0 when none was given */
	double found = 0;        /* the limit in force: the quota's processors, else the CPUs */
	double found_after = 0;  /* the same, read again after the run */
	double request = 0;      /* CPUs the copies are promised under contention; 0 when none */
	ShareFigures share;      /* what the weights entitled the check's cgroup to */
};

/*
 * Every threshold a judgement takes; the tolerance is the one a user sets.
 * Each number is named by its member.
 */
// NOLINTBEGIN(readability-magic-numbers)
struct Params {
	double tolerance = 0.1; /* a fraction: 0.1 for 10 % */
	/*
	 * What the clocks cannot tell apart in a run: starting the copies,
	 * reaping them and the scheduler's own slices, in wall-clock seconds.
	 */
	double clock_slack = 0.01;
	/*
	 * The runtime a CPU takes from a group's quota at a time
	 * (sched_cfs_bandwidth_slice_us): what a throttled period may leave
	 * unused on each CPU, or carry into the next.
	 */
	double bandwidth_slice = 0.005;
	/* How far the limit found may be from the one intended, as a fraction. */
	double expect_margin = 0.01;
	/*
	 * The share of the periods that must have been throttled, and of the
	 * time past the expected that the periods must cover, for throttling
	 * to explain a slow run.
	 */
	double throttled_share = 0.8;
	double excess_share = 0.5;
	/* Other work below this share of the copies' time is noise, not sharing. */
	double other_share = 0.02;
	/* A cause below this share of the excess does not say why a run was slow. */
	double least_cause_share = 0.1;
};
// NOLINTEND(readability-magic-numbers)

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
	std::optional<double> throttling;
	std::optional<double> other_work;
	std::optional<double> run_queue;
	std::optional<double> blocked;
	std::optional<double> pressure;
	std::optional<double> steal;
	std::optional<double> per_cpu_weighting;
};

/*
 * Each cause of a slow run, in the order the views list them, and as each
 * names it: the message, the table, and the metrics' label.  The
 * rank is the order largest_cause weighs them in; the first four are
 * causes proper, the rest what a cause does.  The meaning is what the
 * cause says of a slow run that throttling does not explain.
 */
struct Cause {
	std::optional<double> Causes::*seconds;
	int rank;
	const char *name;
	const char *label;
	const char *metric; /* the JSON's key is it and "_seconds" */
	const char *meaning;
};
extern const Cause cause_table[7];

/*
 * The largest cause, or nullptr when none accounts for the least share of
 * the excess; its seconds in *seconds.  Time stopped that is most of the
 * excess is named first, since every other figure overlaps it.  Else the
 * first of stopped time, other work, steal and throttling that accounts for
 * half the excess or more is named before a larger wait, which only says
 * that the copies waited.
 */
const Cause *largest_cause(const Causes &c, double *seconds, const Params &p = {});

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
 * the views format these and work nothing out again.
 */
struct Judgement {
	Verdict verdict = Verdict::ok;
	double expected = 0;      /* wall-clock seconds at the capacity */
	double ratio = 0;         /* the wall-clock time over the expected */
	double excess = 0;        /* wall-clock seconds past the expected */
	double allowed_early = 0; /* the share of the expected a run may be early by */
	Resolution resolution;
	std::optional<double> quota_got;    /* the share of its quota got in each throttled period */
	std::optional<double> quota_margin; /* how far short of it the limit may still hold */
	double quota_doubt = 0;   /* how much less it may be, for the unthrottled periods */
	std::optional<double> other_work; /* processor seconds of other work in the limiting cgroup */
	double got = 0;           /* the CPU the copies got */
	double promised = 0;      /* the CPU the request promises them */
	std::optional<double> entitled; /* the CPU the weights entitled them to */
	std::optional<double> floor;    /* the least the kernel's weighting gave them, else entitled */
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

/* The verdict on a run, and every figure behind it; nothing but f and p. */
Judgement judge(const Run &f, const Params &p = {});

} // namespace check_limit

#endif
