// SPDX-License-Identifier: ISC
#include "verdict.h"

#include <cmath>
#include <cstdio>

namespace check_monitor {

// snprintf cuts any message longer than this buffer.
static constexpr std::size_t verdict_text_size = 320;

// The last update starts at the moment the copies ended, with the figure and own time then.
Settling::Settling(const Updates &updates, const Point &ended)
    : interval_(updates.interval), noise_(updates.noise), updated_(ended.t), value_(ended.value),
      own_(ended.own), previous_(ended.value)
{
}

bool
Settling::take(const Point &p)
{
	// Going back is judged against the previous reading, not the last update, with noise as the
	// margin.
	if (p.value < previous_ - noise_)
		went_back_ = true;
	previous_ = p.value;
	// With value_ 10, own_ 1 and noise 0.01, a reading of 10.5 with own 1.5 is no update (0.5 ≤
	// 0.51), but 11 is.
	if (std::fabs(p.value - value_) > (p.own - own_) + noise_) {
		updated_ = p.t;
		value_ = p.value;
		own_ = p.own;
	}
	// The figure is final once the time since the last update strictly exceeds the interval.
	return p.t - updated_ > interval_;
}

static MonitorVerdict
verdict_of(const MonitorFigures &f)
{
	// A counter that went back outranks every other verdict.
	if (f.went_back)
		return MonitorVerdict::reset;
	// A seen growth of exactly 0 counts as missing even when a series matched.
	if (!f.series || f.seen == 0)
		return MonitorVerdict::missing;
	const double band = f.tolerance * f.spent;
	// Both spent alone and spent plus own are tried; with spent 100 and tolerance 0.05, seen 96 is
	// accurate and seen 90 is under.
	if (std::fabs(f.seen - f.spent) <= band || std::fabs(f.seen - f.spent - f.own) <= band)
		return MonitorVerdict::accurate;
	return f.seen < f.spent ? MonitorVerdict::under : MonitorVerdict::over;
}

static double
difference_percent(const MonitorFigures &f)
{
	// A spent of 0 gives 0 rather than a division by zero.
	return f.spent > 0 ? 100 * (f.seen - f.spent) / f.spent : 0;
}

// The third field is 0 for accurate alone.
const VerdictRow<MonitorVerdict> monitor_verdict_table[5] = {
    {"accurate", MonitorVerdict::accurate, 0},
    {"under", MonitorVerdict::under, 1},
    {"over", MonitorVerdict::over, 1},
    {"missing", MonitorVerdict::missing, 1},
    {"reset", MonitorVerdict::reset, 1},
};

const VerdictRow<MonitorVerdict> &
verdict_row(MonitorVerdict v)
{
	return row_of(monitor_verdict_table, v);
}

static std::string
verdict_text(MonitorVerdict v, const MonitorFigures &f)
{
	char text[verdict_text_size];
	const double off = difference_percent(f);
	switch (v) {
	case MonitorVerdict::accurate:
		// Repeats verdict_of's first test to tell which of the two matches made the verdict
		// accurate.
		if (std::fabs(f.seen - f.spent) <= f.tolerance * f.spent)
			std::snprintf(text, sizeof text, "the monitor saw what the copies spent, %+.1f %%, "
			    "within %.0f %%", off, 100 * f.tolerance);
		else
			std::snprintf(text, sizeof text, "the monitor saw what the copies and the checker "
			    "beside them spent, %+.1f %%, within %.0f %%: it watches the checker too",
			    100 * (f.seen - f.spent - f.own) / f.spent, 100 * f.tolerance);
		break;
	case MonitorVerdict::under:
		std::snprintf(text, sizeof text, "the monitor saw %.1f %% less than the copies spent: "
		    "it loses what a process spends after its last sample, misses short-lived "
		    "processes, or its query does not match them all", -off);
		break;
	case MonitorVerdict::over:
		std::snprintf(text, sizeof text, "the monitor saw %.1f %% more than the copies spent: "
		    "its query matches other work too, or it counts the same time twice", off);
		break;
	case MonitorVerdict::missing:
		std::snprintf(text, sizeof text, "the monitor saw nothing: %s",
		    f.series ? "the figure never changed, so it does not follow the copies" :
		    "no series matches the query");
		break;
	case MonitorVerdict::reset:
		std::snprintf(text, sizeof text, "the figure went backwards during the check: the "
		    "exporter restarted or the counter was reset, so what it saw cannot be told");
		break;
	}
	return text;
}

MonitorJudgement
judge(const MonitorFigures &f)
{
	MonitorJudgement j;
	j.verdict = verdict_of(f);
	j.difference = difference_percent(f);
	j.message = verdict_text(j.verdict, f);
	return j;
}

} // namespace check_monitor
