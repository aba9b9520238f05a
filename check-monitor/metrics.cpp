// SPDX-License-Identifier: ISC
#include "report.h"

#include "metrics.h"

namespace check_monitor {

// Writes the cpuspend_monitor_check_verdict family over every name in monitor_verdict_table; by
// its help text, only the series for given reads 1.
static void
verdicts(MetricsWriter &m, const char *given)
{
	verdict_family(m, "cpuspend_monitor_check_verdict",
	    "1 for the verdict of the last check of the monitor, 0 for every other.",
	    names_of(monitor_verdict_table), given);
}

// A gauge that is 1 when accurate and 0 otherwise.
static void
ok(MetricsWriter &m, bool accurate)
{
	m.gauge("cpuspend_monitor_check_ok",
	    "1 when the monitor saw what the copies spent, else 0.", accurate ? 1 : 0);
}

static void
last_run(MetricsWriter &m, double now)
{
	m.gauge("cpuspend_monitor_check_last_run_timestamp_seconds",
	    "When the check ended, in seconds since the epoch.", now);
}

// The now argument stamps the last run, so a report written later still carries the time its check
// ended.
std::string
monitor_metrics(const MonitorReport &r, double now)
{
	const MonitorFigures &f = r.figures;
	MetricsWriter m(origin_labels(r.origin));
	// ok is 1 only when the verdict's row has status 0, the same row whose name the verdict family
	// marks.
	ok(m, verdict_row(r.judgement.verdict).status == 0);
	verdicts(m, verdict_row(r.judgement.verdict).name);
	m.gauge("cpuspend_monitor_check_spent_seconds",
	    "Processor seconds the copies spent.", f.spent);
	m.gauge("cpuspend_monitor_check_seen_seconds",
	    "Processor seconds the monitor's figure grew by meanwhile.", f.seen);
	// The judgement's difference is in percent, so it is divided by 100 to give a ratio; for
	// example, +2.5 becomes 0.025.
	m.gauge("cpuspend_monitor_check_difference_ratio",
	    "What the monitor saw less what the copies spent, over what they spent.",
	    r.judgement.difference / 100);
	m.gauge("cpuspend_monitor_check_checker_cpu_seconds",
	    "Processor seconds the checker itself spent, its readings included.", f.own);
	m.gauge("cpuspend_monitor_check_waited_seconds",
	    "Seconds the checker waited after the copies for the monitor's figure.", r.waited);
	last_run(m, now);
	return m.text();
}

// Writes only ok at 0, the cannot-check verdict and the last run, stamped with the current time;
// no figure gauges are written because nothing was measured.
std::string
cannot_check_metrics(const Origin &origin)
{
	MetricsWriter m(origin_labels(origin));
	ok(m, false);
	verdicts(m, cannot_check_verdict);
	last_run(m, unix_seconds());
	return m.text();
}

} // namespace check_monitor
