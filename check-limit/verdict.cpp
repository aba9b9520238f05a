// SPDX-License-Identifier: ISC
#include "verdict.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace check_limit {

/* Room for the longest verdict, with its figures. */
static constexpr std::size_t verdict_text_size = 320;


/* More processors than any machine has: a value past it is a mistake. */
static constexpr double most_cpus = 1e6;
static constexpr double milli = 1e-3;

bool
parse_cpus(const std::string &text, double *cpus)
{
	std::string number = text;
	double scale = 1;
	if (!number.empty() && number.back() == 'm') {
		number.pop_back();
		scale = milli;
	}
	const std::size_t point = number.find('.');
	std::string digits = number;
	if (point != std::string::npos)
		digits.erase(point, 1);
	if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
	    point == 0 || point + 1 == number.size())
		return false;
	*cpus = std::strtod(number.c_str(), nullptr) * scale;
	return *cpus > 0 && *cpus <= most_cpus;
}

static bool throttling_explains(const Run &f, const Params &p);

static double
expected_seconds(const Run &f)
{
	return f.copies * static_cast<double>(f.seconds) / f.capacity;
}

/* How many copies can run at a time. */
static double
parallel(const Run &f)
{
	return std::min(f.copies, f.cpus);
}

/*
 * A burst lets the limiting cgroup spend that much more than its quota, so
 * the copies can finish as much sooner, though no sooner than on as many
 * CPUs as can run them.
 */
static double
burst_share(const Run &f)
{
	if (!f.quota || f.burst <= 0 || f.quota_cpus > f.capacity)
		return 0;
	const double work = f.copies * static_cast<double>(f.seconds);
	const double soonest = std::max(work / parallel(f), (work - f.burst) / f.quota_cpus);
	return std::max(0.0, 1 - soonest / expected_seconds(f));
}

/*
 * The last period's quota may be spent at its start rather than its end,
 * and the clocks add their slack: past that and a burst, an early run is
 * fast, whatever the tolerance.
 */
static double
allowed_early(const Run &f, const Params &p)
{
	const double period = f.quota ? f.period : 0;
	return std::min(p.tolerance, (period + p.clock_slack) / expected_seconds(f)) + burst_share(f);
}

static std::optional<double>
other_work(const Run &f)
{
	if (!f.group_usage)
		return std::nullopt;
	return std::max(0.0, *f.group_usage - f.copies_cpu - f.checker_cpu);
}

/*
 * A run is put down to throttling when the group was throttled in nearly
 * every period and the periods, which the kernel counts only while the
 * group has work, ran on through the time expected and at least half of
 * the time it took past it.  Waiting for CPUs busy with other work leaves periods
 * in which the quota was not reached, so not throttled; not running at
 * all leaves no periods.
 */
static bool
throttling_explains(const Run &f, const Params &p)
{
	if (!f.quota || f.periods.value_or(0) <= 0 || !f.throttled)
		return false;
	/* The first and the last period of a run may go uncounted. */
	const auto periods = static_cast<double>(*f.periods);
	const double expected = expected_seconds(f);
	const double enforced = (periods + 2) * f.period;
	const double covered = std::min(expected, f.wall) +
	    p.excess_share * std::max(0.0, f.wall - expected);
	return static_cast<double>(*f.throttled) >= p.throttled_share * periods &&
	    enforced >= covered;
}

static std::optional<double>
quota_got(const Run &f)
{
	if (!f.quota || f.throttled.value_or(0) <= 0 || !f.group_usage || f.quota_cpus <= 0)
		return std::nullopt;
	return *f.group_usage / (static_cast<double>(*f.throttled) * f.quota_cpus * f.period);
}

/*
 * In a throttled period the group spent its quota, but for what each CPU
 * it ran on holds back of a slice, and a period cut by the start or the end
 * of the run: the share of the quota this cannot tell.
 */
static double
quota_slack(const Run &f, const Params &p)
{
	const double quota = f.quota_cpus * f.period;
	const double held_back = std::min(f.cpus, f.copies) * p.bandwidth_slice;
	return (quota + held_back) / (static_cast<double>(f.throttled.value_or(0)) * quota);
}

/*
 * A period contention left unthrottled got anything up to the quota, and
 * what it got is counted in the use spread over the throttled periods.
 * So is what the run got in the period it ended in, which the kernel
 * counts only once that period is over, and the runtime each CPU may have
 * held from before the run.  At worst every period got the same: of a
 * quota got q, a period got at least this share.
 */
static double
least_got(const Run &f, const Params &p, double q)
{
	const double held = f.cpus * p.bandwidth_slice / (f.quota_cpus * f.period);
	return (q * static_cast<double>(f.throttled.value_or(0)) - held) /
	    static_cast<double>(f.periods.value_or(0) + 1);
}

static double
unthrottled_doubt(const Run &f, const Params &p)
{
	const std::optional<double> q = quota_got(f);
	if (!q || f.periods.value_or(0) <= 0)
		return 0;
	return std::max(0.0, *q - least_got(f, p, *q));
}

/*
 * Where throttling explains the run, the share of the quota by which the
 * quota got may fall short though the limit held, or else none.  The quota
 * got is the most the throttled periods can have got, so a cgroup short of
 * it past this was short for certain; the periods left unthrottled only
 * make the resolution coarser.
 */
static std::optional<double>
quota_margin(const Run &f, const Params &p)
{
	if (!quota_got(f) || !throttling_explains(f, p))
		return std::nullopt;
	return std::min(p.tolerance, quota_slack(f, p));
}

/*
 * A run tells a quota looser than it says only where the quota bound it.
 * Every period throttled, an early end shows it; but a period contention
 * left short of the quota goes unthrottled whatever the quota, and then
 * only the throttled periods bound it: each spent the quota enforced, but
 * for the slack, so that quota is no more than the quota got and the slack.
 * Never throttled, a quota up to all the CPUs the copies can run on hides.
 */
static double
looser_hidden(const Run &f, const Params &p)
{
	if (!f.quota || f.quota_cpus >= parallel(f) || f.periods.value_or(0) <= 0 ||
	    (f.throttled && *f.throttled >= *f.periods))
		return 0;
	const double most = parallel(f) / f.quota_cpus - 1;
	const std::optional<double> q = quota_got(f);
	if (!q)
		return most;
	return std::min(most, *q - 1 + quota_slack(f, p));
}

static Resolution
resolution(const Run &f, const Params &p)
{
	Resolution r;
	r.fast = std::max(allowed_early(f, p), looser_hidden(f, p));
	r.fast_fine = r.fast <= allowed_early(f, p);
	r.slow = p.tolerance;
	if (const std::optional<double> margin = quota_margin(f, p)) {
		/* The largest shortfall a quota got just clear of the margin can hide. */
		r.slow = std::min(p.tolerance, 1 - least_got(f, p, 1 - *margin));
		r.slow_fine = true;
	}
	return r;
}

static bool
short_of_quota(const Run &f, const Params &p)
{
	const std::optional<double> margin = quota_margin(f, p);
	return margin && *quota_got(f) < 1 - *margin;
}

/* The processors the limiting cgroup can have: its quota's, and no more than the CPUs. */
static double
group_cpus(const Run &f)
{
	return f.quota ? std::min(f.quota_cpus, static_cast<double>(f.cpus)) : f.cpus;
}

/* Other work in the cgroup, while the cgroup as a whole got its quota. */
static bool
shared_quota(const Run &f, const Params &p)
{
	const std::optional<double> other = other_work(f);
	if (!f.quota || !other || *other <= p.other_share * f.copies_cpu)
		return false;
	return *f.group_usage / f.wall >= group_cpus(f) * (1 - p.tolerance);
}

static bool
differs(double found, double wanted, const Params &p)
{
	return std::fabs(found - wanted) > p.expect_margin * wanted;
}

const VerdictRow<Verdict> verdict_table[10] = {
    {"ok", Verdict::ok, 0},
    {"faster", Verdict::faster, 1},
    {"slower-over-throttled", Verdict::slower_throttled, 1},
    {"slower-not-throttled", Verdict::slower_contention, 1},
    {"unexpected-limit", Verdict::unexpected_limit, 1},
    {"limit-changed", Verdict::limit_changed, 1},
    {"request-not-held", Verdict::request_not_held, 1},
    {"share-not-held", Verdict::share_not_held, 1},
    {"ok", Verdict::ok_shared, 0},
    {"ok", Verdict::ok_request, 0},
};

const VerdictRow<Verdict> &
verdict_row(Verdict v)
{
	return row_of(verdict_table, v);
}

const VerdictRow<Verdict> *
verdict_named(const std::string &name)
{
	return row_named(verdict_table, name);
}

bool
held(Verdict v)
{
	return verdict_row(v).status == 0;
}

static double
got_cpus(const Run &f)
{
	return f.wall > 0 ? f.copies_cpu / f.wall : 0;
}

static double
promised_cpus(const Run &f)
{
	return std::min(f.request, f.capacity);
}

static std::optional<double>
entitled_cpus(const Run &f)
{
	const ShareFigures &s = f.share;
	if (!s.entitled)
		return std::nullopt;
	/* Whatever else ran in the cgroup took its part of the cgroup's entitlement. */
	const double others = s.got ? std::max(0.0, *s.got - got_cpus(f)) : 0;
	return std::min(f.capacity, std::max(0.0, *s.entitled - others));
}

static const char *
share_untested(const Run &f, const Params &p)
{
	if (!f.share.entitled)
		return "the weights could not be weighed";
	if (!f.share.busy)
		return "no sibling used the CPU meanwhile";
	if (got_cpus(f) >= f.capacity * (1 - p.tolerance))
		return "the copies got all the CPU they could use";
	if (f.blocked && *f.blocked > p.tolerance * f.wall)
		return "a copy was stopped or blocked, not runnable throughout";
	return nullptr;
}

static std::optional<double>
floor_cpus(const Run &f)
{
	if (!f.share.floor || !entitled_cpus(f))
		return entitled_cpus(f);
	return std::min(f.capacity, *f.share.floor);
}

/* The copies, runnable throughout and held back, got less than the kernel's weighting gives. */
static bool
share_short(const Run &f, const Params &p)
{
	return share_untested(f, p) == nullptr && got_cpus(f) < *floor_cpus(f) * (1 - p.tolerance);
}

/* How much less than the weights' fluid share the kernel's weighting on each CPU gave, or 0. */
static double
weighting_short(const Run &f, const Params &p)
{
	if (share_untested(f, p) != nullptr || !f.share.floor)
		return 0;
	return std::max(0.0, *entitled_cpus(f) - *floor_cpus(f));
}

/* The copies got what was requested, but for what the weighting on each CPU explains. */
static bool
request_held(const Run &f, const Params &p)
{
	const double promised = std::max(0.0, promised_cpus(f) - weighting_short(f, p));
	return got_cpus(f) >= promised * (1 - p.tolerance);
}

static Verdict
verdict_of(const Run &f, const Params &p)
{
	if (differs(f.found_after, f.found, p))
		return Verdict::limit_changed;
	if (f.expect > 0 && differs(f.found, f.expect, p))
		return Verdict::unexpected_limit;
	const double ratio = f.wall / expected_seconds(f);
	if (ratio < 1 - allowed_early(f, p))
		return Verdict::faster;
	if (short_of_quota(f, p))
		return Verdict::slower_throttled;
	if (ratio <= 1 + p.tolerance)
		return Verdict::ok;
	if (shared_quota(f, p))
		return Verdict::ok_shared;
	if (throttling_explains(f, p))
		return Verdict::slower_throttled;
	if (share_short(f, p))
		return Verdict::share_not_held;
	if (f.request > 0)
		return request_held(f, p) ? Verdict::ok_request : Verdict::request_not_held;
	return Verdict::slower_contention;
}

/* What is left of a figure once what the limit itself explains is taken off. */
static std::optional<double>
beyond(std::optional<double> figure, double explained, double scale = 1)
{
	if (!figure)
		return std::nullopt;
	return std::max(0.0, *figure / scale - explained);
}

/*
 * Held to the limit, each copy is runnable all along and waits, on a run
 * queue or throttled, for the expected time less its own spend; and each
 * CPU that runs copies is throttled for the expected time less its share
 * of the work.
 */
static Causes
causes(const Run &f, const Params &p)
{
	const double expected = expected_seconds(f);
	const double per_cpu_work = f.copies * static_cast<double>(f.seconds) / parallel(f);
	const double idle_per_cpu = std::max(0.0, expected - per_cpu_work);
	Causes c;
	c.excess = f.wall - expected;
	if (f.quota)
		c.throttling = beyond(f.throttled_time, idle_per_cpu, parallel(f));
	c.other_work = beyond(other_work(f), 0, group_cpus(f));
	c.run_queue = beyond(f.run_queue, std::max(0.0, expected - f.seconds));
	c.pressure = beyond(f.pressure, f.copies > f.cpus ? expected : idle_per_cpu);
	c.steal = beyond(f.steal, 0);
	c.blocked = beyond(f.blocked, 0);
	/* The time the copies' work takes at the floor, past what it takes at the fluid share. */
	if (f.share.floor && share_untested(f, p) == nullptr) {
		const double work = f.copies * static_cast<double>(f.seconds);
		c.per_cpu_weighting = weighting_short(f, p) <= 0 || *floor_cpus(f) <= 0 ? 0 :
		    work / *floor_cpus(f) - work / *entitled_cpus(f);
	}
	/* None accounts for more than all of the excess: throttled time, summed
	 * over the CPUs, also counts other work's. */
	for (std::optional<double> *figure : {&c.throttling, &c.other_work, &c.run_queue,
	    &c.pressure, &c.steal, &c.blocked, &c.per_cpu_weighting}) {
		if (*figure)
			**figure = std::min(**figure, std::max(0.0, c.excess));
	}
	return c;
}

/*
 * Stopped time is certain to be no other cause's; other work is what
 * throttles a shared group, so it is weighed before throttling.
 */
const Cause cause_table[7] = {
    {&Causes::throttling, 3, "throttling", "throttled", "throttled", nullptr},
    {&Causes::other_work, 1, "other work in the cgroup", "other work", "other_work",
        "other work in the cgroup took its CPU"},
    {&Causes::run_queue, 4, "waiting on a run queue", "run-queue wait", "run_queue",
        "the CPUs were busy with other work (contention)"},
    {&Causes::blocked, 0, "stopped or blocked", "stopped or blocked", "stopped_or_blocked",
        "a copy was stopped, frozen or blocked, neither running nor waiting to run"},
    {&Causes::pressure, 5, "CPU pressure", "pressure", "pressure",
        "the CPUs were busy with other work (contention)"},
    {&Causes::steal, 2, "steal by the hypervisor", "steal", "steal",
        "the hypervisor took the CPUs"},
    {&Causes::per_cpu_weighting, 6, "per-CPU weighting", "per-CPU weighting",
        "per_cpu_weighting", "the kernel weighed the cgroups on each CPU apart, and gave the "
        "copies less than the weights' fluid share"},
};

/* Run closer than a microsecond, finer than the kernel counts, are a tie. */
static constexpr double tie = 1e-6;

/* Of the first n causes by rank, the largest above zero, the first on a tie. */
static const Cause *
largest_of(const Causes &c, const Cause *const *ranked, std::size_t n, double *seconds)
{
	const Cause *found = nullptr;
	*seconds = 0;
	for (std::size_t i = 0; i < n; i++) {
		const double figure = (c.*(ranked[i]->seconds)).value_or(0);
		if (figure > *seconds + (found != nullptr ? tie : 0)) {
			*seconds = figure;
			found = ranked[i];
		}
	}
	return found;
}

const Cause *
largest_cause(const Causes &c, double *seconds, const Params &p)
{
	const Cause *ranked[std::size(cause_table)];
	for (const Cause &cause : cause_table)
		ranked[cause.rank] = &cause;
	static constexpr std::size_t causes_proper = 4;
	/*
	 * Other work ran while a copy was stopped, and slowed nothing then: in
	 * the root cgroup it is every other process on the machine.  So a stop
	 * that took most of the excess is named whatever the others measured.
	 */
	if (c.blocked && *c.blocked > p.excess_share * c.excess) {
		*seconds = *c.blocked;
		return ranked[0];
	}
	const Cause *found = largest_of(c, ranked, causes_proper, seconds);
	if (found != nullptr && *seconds >= p.excess_share * c.excess)
		return found;
	found = largest_of(c, ranked, std::size(ranked), seconds);
	if (*seconds < p.least_cause_share * c.excess)
		return nullptr;
	return found;
}

/*
 * Text as printf makes it, no longer than a verdict's.  A C variadic
 * function, so that the compiler checks each call's arguments against
 * its format.
 */
__attribute__((format(printf, 1, 2))) static std::string
text(const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
	char buffer[verdict_text_size];
	va_list args;
	va_start(args, format);
	std::vsnprintf(buffer, sizeof buffer, format, args);
	va_end(args);
	return buffer;
}

/*
 * "; the largest cause: NAME, S s" for a slow run, or that none is known;
 * with meant, followed by what that cause says of it.
 */
static std::string
cause_text(const Judgement &j, bool meant = false)
{
	if (j.largest == nullptr)
		return "; nothing measured accounts for it";
	std::string said = text("; the largest cause: %s, %.2f s", j.largest->name,
	    j.largest_seconds);
	if (meant && j.largest->meaning != nullptr)
		return said + ": " + j.largest->meaning;
	return said;
}

/* Who got more than its weight's share, or that none did. */
static std::string
favoured_text(const ShareFigures &s)
{
	if (s.favoured.empty())
		return ", and no sibling got more than its own share";
	return ", while " + s.favoured + text(" got %.3f CPU for the %.3f of its weight %lld",
	    s.favoured_got, s.favoured_entitled, s.favoured_weight);
}

/* What a run that was slow for want of CPU comes to. */
static std::string
wanting_text(const Run &f, const Judgement &j)
{
	const double off = 100 * (j.ratio - 1);
	switch (j.verdict) {
	case Verdict::ok_request:
		return text("the request held: the copies got %.3f CPU of the %.3f requested, "
		    "though contention made them %.1f %% slower", j.got, f.request, off) + cause_text(j);
	case Verdict::request_not_held:
		return text("the copies got %.3f CPU under contention, less than the %.3f CPU "
		    "requested: the weight does not give the request its share", j.got, j.promised) +
		    cause_text(j);
	case Verdict::share_not_held:
		return text("the copies got %.3f CPU, less than the %.3f CPU their weights entitled "
		    "them to, judged against the floor from ", j.got, j.floor.value_or(0)) +
		    (!f.share.floor ? "the weights alone" : f.share.floor_from) +
		    favoured_text(f.share);
	default:
		return text("slower by %.1f %%", off) + cause_text(j, true) +
		    "; not explained by throttling";
	}
}

/* What a run that was slow under its quota comes to. */
static std::string
throttled_text(const Run &f, const Judgement &j)
{
	const double off = 100 * (j.ratio - 1);
	if (j.quota_margin && *j.quota_got < 1 - *j.quota_margin)
		return text("slower by %.1f %%; throttled in %lld of %lld periods, the cgroup got "
		    "%.1f %% of its quota in each, short by more than the %.1f %% this check can "
		    "tell (over-throttling): the group is held back more than its limit says", off,
		    *f.throttled, *f.periods, 100 * *j.quota_got, 100 * *j.quota_margin);
	return text("slower by %.1f %%", off) + cause_text(j) + "; explained by throttling "
	    "(over-throttling): the group is held back more than its limit says";
}

static std::string
message(const Run &f, const Judgement &j)
{
	const double off = 100 * (j.ratio - 1);
	const Resolution &r = j.resolution;
	switch (j.verdict) {
	case Verdict::ok:
		return text("the limit held to within +%.1f/-%.1f %%: %+.1f %% of the expected time",
		    100 * r.fast, 100 * r.slow, off);
	case Verdict::ok_shared:
		return text("the limit held: the cgroup got %.2f CPU of its %.2f, and other work in "
		    "it took %.3f s, so the copies were %.1f %% slower", *f.group_usage / f.wall,
		    f.quota_cpus, *j.other_work, off);
	case Verdict::faster:
		return text("faster than the capacity allows by %.1f %%: the limit is not enforced, "
		    "or is looser than it says", -off);
	case Verdict::unexpected_limit:
		return text("the limit applied is %.3f CPU, not the %.3f CPU intended", f.found,
		    f.expect);
	case Verdict::limit_changed:
		return text("the limit changed during the check, from %.3f CPU to %.3f CPU", f.found,
		    f.found_after);
	case Verdict::slower_throttled:
		return throttled_text(f, j);
	default:
		return wanting_text(f, j);
	}
}

/* The share figures: what the copies got against what was promised them. */
static void
judge_share(const Run &f, const Params &p, Judgement &j)
{
	j.got = got_cpus(f);
	j.promised = promised_cpus(f);
	j.entitled = entitled_cpus(f);
	j.floor = floor_cpus(f);
	j.untested = share_untested(f, p);
}

Judgement
judge(const Run &f, const Params &p)
{
	Judgement j;
	j.verdict = verdict_of(f, p);
	j.expected = expected_seconds(f);
	j.ratio = f.wall / j.expected;
	j.excess = f.wall - j.expected;
	j.allowed_early = allowed_early(f, p);
	j.resolution = resolution(f, p);
	j.quota_got = quota_got(f);
	j.quota_margin = quota_margin(f, p);
	j.quota_doubt = unthrottled_doubt(f, p);
	j.other_work = other_work(f);
	judge_share(f, p, j);
	j.causes = causes(f, p);
	if (j.excess > 0)
		j.largest = largest_cause(j.causes, &j.largest_seconds, p);
	j.message = message(f, j);
	return j;
}

} // namespace check_limit
