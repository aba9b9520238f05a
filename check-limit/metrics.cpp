// SPDX-License-Identifier: ISC
#include "report.h"

#include "metrics.h"

namespace check_limit {

static void
verdicts(MetricsWriter &m, const char *given)
{
	// Writes one series for each verdict name in verdict_table, and the help text gives the
	// convention: 1 on the name passed as given and 0 on every other, so each verdict keeps a
	// series between checks.
	verdict_family(m, "cpuspend_limit_check_verdict",
	    "1 for the verdict of the last check of the CPU limit, 0 for every other.",
	    names_of(verdict_table), given);
}

static void
ok(MetricsWriter &m, bool held)
{
	m.gauge("cpuspend_limit_check_ok", "1 when the CPU limit held, else 0.", held ? 1 : 0);
}

static void
last_run(MetricsWriter &m, double now)
{
	m.gauge("cpuspend_limit_check_last_run_timestamp_seconds",
	    "When the check ended, in seconds since the epoch.", now);
}

static void
expected_limit(MetricsWriter &m, double expect)
{
	// An expect of 0 means neither --expect nor CPUSPEND_EXPECT_MILLICPUS gave one, so the gauge
	// is left out rather than written as 0.
	if (expect > 0)
		m.gauge("cpuspend_limit_check_expected_limit_cpus",
		    "The CPU limit intended, in CPUs, as --expect gave it.", expect);
}

static void
slowness(MetricsWriter &m, const Judgement &j)
{
	m.gauge("cpuspend_limit_check_excess_seconds",
	    "Wall-clock seconds the copies took past the time expected; negative when early.",
	    j.excess);
	// The family header is written once, and each cause's series follows under it.
	m.family("cpuspend_limit_check_slow_seconds",
	    "Seconds of the excess that each cause, where the kernel counts it, accounts for; "
	    "they overlap, and are 0 when the copies were not slow.");
	for (const Cause &cause : cause_table) {
		// Each cause_table row names its member of Causes through a pointer to member; a cause the
		// kernel did not count stays empty and gets no series.
		const std::optional<double> &seconds = j.causes.*cause.seconds;
		// A cause's seconds are written as 0 when the copies were early: with an excess of -2 and
		// 1.5 throttled seconds, the series reads 0.
		if (seconds)
			m.series("cpuspend_limit_check_slow_seconds", {{"cause", cause.metric}},
			    j.excess > 0 ? *seconds : 0);
	}
}

/* What the copies got against what their request and weights promise them. */
static void
floor_figures(MetricsWriter &m, const Report &r)
{
	const Run &f = r.run;
	const Judgement &j = r.judgement;
	// A request of 0 means none was given, as with the expected limit.
	if (f.request > 0)
		m.gauge("cpuspend_limit_check_request_cpus",
		    "The CPU request the copies were checked against, in CPUs, as --request gave it.",
		    f.request);
	m.gauge("cpuspend_limit_check_got_cpus",
	    "The CPU the copies got: their processor time over their wall-clock time.", j.got);
	if (j.entitled)
		m.gauge("cpuspend_limit_check_entitled_cpus",
		    "The CPU the weights entitled the copies to during the check, in CPUs.",
		    *j.entitled);
	// The floor is written only when both the entitlement and the share's floor were found;
	// per_cpu_floor leaves the floor unset without an entitlement.
	if (j.entitled && f.share.floor)
		m.gauge("cpuspend_limit_check_floor_cpus",
		    "The least CPU the kernel's weighting, on each CPU apart, gave the copies.",
		    *j.floor);
	// The front of the path is the check's own cgroup; a negative weight means it was not read.
	if (!r.shares.path.empty() && r.shares.path.front().weight >= 0)
		m.gauge("cpuspend_limit_check_weight",
		    "The weight of the check's cgroup: cpu.weight on cgroup v2, cpu.shares on v1.",
		    static_cast<double>(r.shares.path.front().weight));
}

std::string
limit_metrics(const Report &r, double now)
{
	const Run &f = r.run;
	const Judgement &j = r.judgement;
	// The origin's labels go on every series this writer writes.
	MetricsWriter m(origin_labels(r.origin));
	ok(m, held(j.verdict));
	verdicts(m, verdict_row(j.verdict).name);
	m.gauge("cpuspend_limit_check_ratio",
	    "The copies' wall-clock time over the time the limit allows them.",
	    j.ratio);
	m.gauge("cpuspend_limit_check_limit_cpus",
	    "The CPU limit in force, in CPUs: the quota, else the CPUs allowed.", f.found);
	expected_limit(m, f.expect);
	m.gauge("cpuspend_limit_check_capacity_cpus",
	    "The CPUs the copies could have at once under the limit.", f.capacity);
	m.gauge("cpuspend_limit_check_copies", "Copies of cpuspend run at once.", f.copies);
	m.gauge("cpuspend_limit_check_copies_cpu_seconds",
	    "Processor seconds the copies spent, all together.", f.copies_cpu);
	m.gauge("cpuspend_limit_check_expected_seconds",
	    "Wall-clock seconds the copies should take at the limit.", j.expected);
	m.gauge("cpuspend_limit_check_wall_seconds",
	    "Wall-clock seconds the copies took, from the first start to the last end.", f.wall);
	slowness(m, j);
	const Resolution &res = j.resolution;
	m.family("cpuspend_limit_check_resolution_ratio",
	    "The smallest deviation from the expected time this check tells, as a share of it, "
	    "each way.");
	m.series("cpuspend_limit_check_resolution_ratio", {{"side", "faster"}}, res.fast);
	m.series("cpuspend_limit_check_resolution_ratio", {{"side", "slower"}}, res.slow);
	floor_figures(m, r);
	m.gauge("cpuspend_limit_check_checker_cpu_seconds",
	    "Processor seconds the checker itself spent.", f.checker_cpu);
	last_run(m, now);
	return m.text();
}

// With no run measured, only the failed status, the verdict, the expected limit and the time are
// written; the time is read here, since no report carries one.
std::string
cannot_check_metrics(const Origin &origin, double expect)
{
	MetricsWriter m(origin_labels(origin));
	ok(m, false);
	verdicts(m, cannot_check_verdict);
	expected_limit(m, expect);
	last_run(m, unix_seconds());
	return m.text();
}

} // namespace check_limit
