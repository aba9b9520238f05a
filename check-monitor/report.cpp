// SPDX-License-Identifier: ISC
#include "report.h"

#include <cstdio>
#include <ctime>

#include "json.h"

namespace check_monitor {

/* Unix time as UTC in ISO 8601, to the millisecond. */
static std::string
iso_time(double t)
{
	static constexpr double milli = 1000;
	/* Readings are checked to fall in these years; nothing else is shown as a date. */
	static constexpr double latest = 253402300800;
	// The test is written negated so that NaN, which fails every comparison, also falls to "(no
	// time)", as do negative values and values at or past latest.
	if (!(t >= 0 && t < latest))
		return "(no time)";
	// t is at least 0 here, so the cast truncates to the whole second below it.
	const auto whole = static_cast<time_t>(t);
	tm utc{};
	// Each buffer is sized by a sample literal of the same shape, terminator included; strftime
	// returns 0 when its text does not fit, and that case also gives "(no time)".
	char text[sizeof "2026-12-10T01:02:03.456Z"];
	char date[sizeof "2026-12-10T01:02:03"];
	if (gmtime_r(&whole, &utc) == nullptr ||
	    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc) == 0)
		return "(no time)";
	// The milliseconds are truncated, not rounded; for example, t = 12.3456 gives whole 12 and
	// (0.3456 × 1000) = 345.6, printed as ".345".
	std::snprintf(text, sizeof text, "%s.%03dZ", date,
	    static_cast<int>((t - static_cast<double>(whole)) * milli));
	return text;
}

static void
print_reading(const char *label, const Reading &r)
{
	// A reading without a series has no value or time worth showing.
	if (r.series)
		std::printf("%-13s %.3f s at %s\n", label, r.value, iso_time(r.time).c_str());
	else
		std::printf("%-13s no series\n", label);
}

void
print_table(const MonitorReport &r)
{
	const MonitorFigures &f = r.figures;
	std::printf("source        %s %s\n", r.source.c_str(), r.where.c_str());
	// A non-empty query is shown; when there is none, the unit is shown in its place.
	if (!r.query.empty())
		std::printf("query         %s\n", r.query.c_str());
	else
		std::printf("unit          %s\n", r.unit.c_str());
	print_reading("before", r.before);
	print_reading("after", r.after);
	std::printf("copies        %zu of %d s: %.3f s of processor time\n", r.copies.size(),
	    r.seconds, f.spent);
	// cgroup_usage is optional, and the line is left out when it has no value.
	if (r.cgroup_usage)
		std::printf("cgroup        %.3f s used by the checker's cgroup meanwhile\n",
		    *r.cgroup_usage);
	std::printf("checker       %.3f s of processor time since the first reading, its "
	    "readings included\n", f.own);
	std::printf("seen          %.3f s\n", f.seen);
	// For example, 10.2 s seen against 10 s spent prints "+0.200 s" next to the judgement's own
	// percentage.
	std::printf("difference    %+.3f s, %+.1f %%\n", f.seen - f.spent, r.judgement.difference);
	std::printf("waited        %.1f s for the monitor, %d %s, %s\n", r.waited, r.readings,
	    r.readings == 1 ? "reading" : "readings",
	    r.settled ? "until it was unchanged for longer than its interval" :
	    "and it was still changing");
	std::printf("verdict       %s: %s\n", verdict_row(r.judgement.verdict).name,
	    r.judgement.message.c_str());
}

static Json
reading_json(const Reading &r)
{
	// Value and time are passed with r.series as the condition, so a reading without a series
	// gives no numbers for them.
	return {{"series", r.series}, {"value_seconds", number_or_null(r.value, r.series)},
	    {"time", number_or_null(r.time, r.series)},
	    {"time_utc", string_or_null(r.series ? iso_time(r.time) : "")}};
}

void
print_json(const MonitorReport &r)
{
	const MonitorFigures &f = r.figures;
	Json j = {{"version", CPUSPEND_VERSION}, {"source", r.source},
	    {r.query.empty() ? "command" : "url", r.where}};
	if (!r.query.empty())
		j["query"] = r.query;
	else
		j["unit"] = r.unit;
	// The tolerance is stored as a fraction and turned back into percent here; for example, 0.05
	// becomes 5.
	j.update({{"before", reading_json(r.before)}, {"after", reading_json(r.after)},
	    {"copies", r.copies.size()}, {"seconds", r.seconds}, {"runs", runs_json(r.copies)},
	    {"spent_seconds", f.spent}, {"cgroup_usage_seconds", number_or_null(r.cgroup_usage)},
	    {"checker_cpu_seconds", f.own}, {"seen_seconds", f.seen},
	    {"difference_seconds", f.seen - f.spent},
	    {"difference_percent", r.judgement.difference},
	    {"tolerance_percent", 100 * f.tolerance}, {"interval_seconds", r.interval},
	    {"waited_seconds", r.waited}, {"readings", r.readings}, {"settled", r.settled},
	    {"verdict", verdict_row(r.judgement.verdict).name}, {"message", r.judgement.message}});
	std::printf("%s\n", json_text(j).c_str());
}

} // namespace check_monitor
