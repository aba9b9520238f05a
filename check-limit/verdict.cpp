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

/*
 * The share of the periods that must have been throttled, and of the time
 * past the expected that the periods must cover, for throttling to explain
 * a slow run.
 */
static constexpr double throttled_share = 0.8;
static constexpr double excess_share = 0.5;
/* Other work below this share of the copies' time is noise, not sharing. */
static constexpr double other_share = 0.02;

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

static bool throttling_explains(const Figures &f);

static double
expected_seconds(const Figures &f)
{
	return f.copies * static_cast<double>(f.seconds) / f.capacity;
}

/* How many copies can run at a time. */
static double
parallel(const Figures &f)
{
	return std::min(f.copies, f.cpus);
}

/*
 * A burst lets the limiting cgroup spend that much more than its quota, so
 * the copies can finish as much sooner, though no sooner than on as many
 * CPUs as can run them.
 */
static double
burst_share(const Figures &f)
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
allowed_early(const Figures &f)
{
	const double period = f.quota ? f.period : 0;
	return std::min(f.tolerance, (period + clock_slack) / expected_seconds(f)) + burst_share(f);
}

static double
other_work(const Figures &f)
{
	if (f.group_usage < 0)
		return -1;
	return std::max(0.0, f.group_usage - f.copies_cpu - f.checker_cpu);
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
throttling_explains(const Figures &f)
{
	if (!f.quota || f.periods <= 0 || f.throttled < 0)
		return false;
	/* The first and the last period of a run may go uncounted. */
	const double expected = expected_seconds(f);
	const double enforced = static_cast<double>(f.periods + 2) * f.period;
	const double covered = std::min(expected, f.wall) +
	    excess_share * std::max(0.0, f.wall - expected);
	return static_cast<double>(f.throttled) >= throttled_share * static_cast<double>(f.periods) &&
	    enforced >= covered;
}

static double
quota_got(const Figures &f)
{
	if (!f.quota || f.throttled <= 0 || f.group_usage < 0 || f.quota_cpus <= 0)
		return -1;
	return f.group_usage / (static_cast<double>(f.throttled) * f.quota_cpus * f.period);
}

/*
 * In a throttled period the group spent its quota, but for what each CPU
 * it ran on holds back of a slice, and a period cut by the start or the end
 * of the run: the share of the quota this cannot tell.
 */
static double
quota_slack(const Figures &f)
{
	const double quota = f.quota_cpus * f.period;
	const double held_back = std::min(f.cpus, f.copies) * bandwidth_slice;
	return (quota + held_back) / (static_cast<double>(f.throttled) * quota);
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
least_got(const Figures &f, double q)
{
	const double held = f.cpus * bandwidth_slice / (f.quota_cpus * f.period);
	return (q * static_cast<double>(f.throttled) - held) / static_cast<double>(f.periods + 1);
}

static double
unthrottled_doubt(const Figures &f)
{
	if (quota_got(f) < 0 || f.periods <= 0)
		return 0;
	return std::max(0.0, quota_got(f) - least_got(f, quota_got(f)));
}

/*
 * Where throttling explains the run, the share of the quota by which the
 * quota got may fall short though the limit held, or else -1.  The quota
 * got is the most the throttled periods can have got, so a cgroup short of
 * it past this was short for certain; the periods left unthrottled only
 * make the resolution coarser.
 */
static double
quota_margin(const Figures &f)
{
	if (quota_got(f) < 0 || !throttling_explains(f))
		return -1;
	return std::min(f.tolerance, quota_slack(f));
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
looser_hidden(const Figures &f)
{
	if (!f.quota || f.quota_cpus >= parallel(f) || f.periods <= 0 || f.throttled >= f.periods)
		return 0;
	const double most = parallel(f) / f.quota_cpus - 1;
	if (quota_got(f) < 0)
		return most;
	return std::min(most, quota_got(f) - 1 + quota_slack(f));
}

static Resolution
resolution(const Figures &f)
{
	Resolution r;
	r.fast = std::max(allowed_early(f), looser_hidden(f));
	r.fast_fine = r.fast <= allowed_early(f);
	r.slow = f.tolerance;
	if (quota_margin(f) >= 0) {
		/* The largest shortfall a quota got just clear of the margin can hide. */
		r.slow = std::min(f.tolerance, 1 - least_got(f, 1 - quota_margin(f)));
		r.slow_fine = true;
	}
	return r;
}

static bool
short_of_quota(const Figures &f)
{
	return quota_margin(f) >= 0 && quota_got(f) < 1 - quota_margin(f);
}

/* The processors the limiting cgroup can have: its quota's, and no more than the CPUs. */
static double
group_cpus(const Figures &f)
{
	return f.quota ? std::min(f.quota_cpus, static_cast<double>(f.cpus)) : f.cpus;
}

/* Other work in the cgroup, while the cgroup as a whole got its quota. */
static bool
shared_quota(const Figures &f)
{
	if (!f.quota || other_work(f) <= other_share * f.copies_cpu)
		return false;
	return f.group_usage / f.wall >= group_cpus(f) * (1 - f.tolerance);
}

static bool
differs(double found, double wanted)
{
	return std::fabs(found - wanted) > expect_margin * wanted;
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

const char *
verdict_name(Verdict v)
{
	return verdict_row(v).name;
}

bool
held(Verdict v)
{
	return verdict_row(v).status == 0;
}

static double
got_cpus(const Figures &f)
{
	return f.wall > 0 ? f.copies_cpu / f.wall : 0;
}

static double
promised_cpus(const Figures &f)
{
	return std::min(f.request, f.capacity);
}

static double
entitled_cpus(const Figures &f)
{
	const ShareFigures &s = f.share;
	if (s.entitled < 0)
		return -1;
	/* Whatever else ran in the cgroup took its part of the cgroup's entitlement. */
	const double others = s.got < 0 ? 0 : std::max(0.0, s.got - got_cpus(f));
	return std::min(f.capacity, std::max(0.0, s.entitled - others));
}

static const char *
share_untested(const Figures &f)
{
	if (f.share.entitled < 0)
		return "the weights could not be weighed";
	if (!f.share.busy)
		return "no sibling used the CPU meanwhile";
	if (got_cpus(f) >= f.capacity * (1 - f.tolerance))
		return "the copies got all the CPU they could use";
	if (f.blocked > f.tolerance * f.wall)
		return "a copy was stopped or blocked, not runnable throughout";
	return nullptr;
}

static double
floor_cpus(const Figures &f)
{
	if (f.share.floor < 0 || entitled_cpus(f) < 0)
		return entitled_cpus(f);
	return std::min(f.capacity, f.share.floor);
}

/* The copies, runnable throughout and held back, got less than the kernel's weighting gives. */
static bool
share_short(const Figures &f)
{
	return share_untested(f) == nullptr && got_cpus(f) < floor_cpus(f) * (1 - f.tolerance);
}

/* How much less than the weights' fluid share the kernel's weighting on each CPU gave, or 0. */
static double
weighting_short(const Figures &f)
{
	if (share_untested(f) != nullptr || f.share.floor < 0)
		return 0;
	return std::max(0.0, entitled_cpus(f) - floor_cpus(f));
}

/* The copies got what was requested, but for what the weighting on each CPU explains. */
static bool
request_held(const Figures &f)
{
	const double promised = std::max(0.0, promised_cpus(f) - weighting_short(f));
	return got_cpus(f) >= promised * (1 - f.tolerance);
}

static Verdict
verdict_of(const Figures &f)
{
	if (differs(f.found_after, f.found))
		return Verdict::limit_changed;
	if (f.expect > 0 && differs(f.found, f.expect))
		return Verdict::unexpected_limit;
	const double ratio = f.wall / expected_seconds(f);
	if (ratio < 1 - allowed_early(f))
		return Verdict::faster;
	if (short_of_quota(f))
		return Verdict::slower_throttled;
	if (ratio <= 1 + f.tolerance)
		return Verdict::ok;
	if (shared_quota(f))
		return Verdict::ok_shared;
	if (throttling_explains(f))
		return Verdict::slower_throttled;
	if (share_short(f))
		return Verdict::share_not_held;
	if (f.request > 0)
		return request_held(f) ? Verdict::ok_request : Verdict::request_not_held;
	return Verdict::slower_contention;
}

/* What is left of a figure once what the limit itself explains is taken off. */
static double
beyond(double figure, double explained, double scale = 1)
{
	return figure < 0 ? -1 : std::max(0.0, figure / scale - explained);
}

/*
 * Held to the limit, each copy is runnable all along and waits, on a run
 * queue or throttled, for the expected time less its own spend; and each
 * CPU that runs copies is throttled for the expected time less its share
 * of the work.
 */
static Causes
causes(const Figures &f)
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
	if (f.share.floor >= 0 && share_untested(f) == nullptr) {
		const double work = f.copies * static_cast<double>(f.seconds);
		c.per_cpu_weighting = weighting_short(f) <= 0 || floor_cpus(f) <= 0 ? 0 :
		    work / floor_cpus(f) - work / entitled_cpus(f);
	}
	/* None accounts for more than all of the excess: throttled time, summed
	 * over the CPUs, also counts other work's. */
	for (double *figure : {&c.throttling, &c.other_work, &c.run_queue, &c.pressure, &c.steal,
	    &c.blocked, &c.per_cpu_weighting})
		*figure = std::min(*figure, std::max(0.0, c.excess));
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

/* Figures closer than a microsecond, finer than the kernel counts, are a tie. */
static constexpr double tie = 1e-6;

/* Of the first n causes by rank, the largest above zero, the first on a tie. */
static const Cause *
largest_of(const Causes &c, const Cause *const *ranked, std::size_t n, double *seconds)
{
	const Cause *found = nullptr;
	*seconds = 0;
	for (std::size_t i = 0; i < n; i++) {
		const double figure = c.*(ranked[i]->seconds);
		if (figure > *seconds + (found != nullptr ? tie : 0)) {
			*seconds = figure;
			found = ranked[i];
		}
	}
	return found;
}

const Cause *
largest_cause(const Causes &c, double *seconds)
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
	if (c.blocked > excess_share * c.excess) {
		*seconds = c.blocked;
		return ranked[0];
	}
	const Cause *found = largest_of(c, ranked, causes_proper, seconds);
	if (found != nullptr && *seconds >= excess_share * c.excess)
		return found;
	found = largest_of(c, ranked, std::size(ranked), seconds);
	if (*seconds < least_cause_share * c.excess)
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
wanting_text(const Figures &f, const Judgement &j)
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
		    "them to, judged against the floor from ", j.got, j.floor) +
		    (f.share.floor < 0 ? "the weights alone" : f.share.floor_from) +
		    favoured_text(f.share);
	default:
		return text("slower by %.1f %%", off) + cause_text(j, true) +
		    "; not explained by throttling";
	}
}

/* What a run that was slow under its quota comes to. */
static std::string
throttled_text(const Figures &f, const Judgement &j)
{
	const double off = 100 * (j.ratio - 1);
	if (j.quota_margin >= 0 && j.quota_got < 1 - j.quota_margin)
		return text("slower by %.1f %%; throttled in %lld of %lld periods, the cgroup got "
		    "%.1f %% of its quota in each, short by more than the %.1f %% this check can "
		    "tell (over-throttling): the group is held back more than its limit says", off,
		    f.throttled, f.periods, 100 * j.quota_got, 100 * j.quota_margin);
	return text("slower by %.1f %%", off) + cause_text(j) + "; explained by throttling "
	    "(over-throttling): the group is held back more than its limit says";
}

static std::string
message(const Figures &f, const Judgement &j)
{
	const double off = 100 * (j.ratio - 1);
	const Resolution &r = j.resolution;
	switch (j.verdict) {
	case Verdict::ok:
		return text("the limit held to within +%.1f/-%.1f %%: %+.1f %% of the expected time",
		    100 * r.fast, 100 * r.slow, off);
	case Verdict::ok_shared:
		return text("the limit held: the cgroup got %.2f CPU of its %.2f, and other work in "
		    "it took %.3f s, so the copies were %.1f %% slower", f.group_usage / f.wall,
		    f.quota_cpus, j.other_work, off);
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
judge_share(const Figures &f, Judgement &j)
{
	j.got = got_cpus(f);
	j.promised = promised_cpus(f);
	j.entitled = entitled_cpus(f);
	j.floor = floor_cpus(f);
	j.untested = share_untested(f);
}

Judgement
judge(const Figures &f)
{
	Judgement j;
	j.verdict = verdict_of(f);
	j.expected = expected_seconds(f);
	j.ratio = f.wall / j.expected;
	j.excess = f.wall - j.expected;
	j.allowed_early = allowed_early(f);
	j.resolution = resolution(f);
	j.quota_got = quota_got(f);
	j.quota_margin = quota_margin(f);
	j.quota_doubt = unthrottled_doubt(f);
	j.other_work = other_work(f);
	judge_share(f, j);
	j.causes = causes(f);
	if (j.excess > 0)
		j.largest = largest_cause(j.causes, &j.largest_seconds);
	j.message = message(f, j);
	return j;
}

} // namespace check_limit
