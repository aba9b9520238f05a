// SPDX-License-Identifier: ISC
#include "report.h"

#include <cstdio>
#include <map>

#include "json.h"

namespace check_limit {

// Picks the singular only when n is exactly 1, so 0, 2 and 1.5 all take the plural.
static const char *
plural(double n, const char *one, const char *more)
{
	return n == 1 ? one : more;
}

static void
print_limit(const Limit &l)
{
	// The checks go from least known to most: a cgroup outside the namespace says nothing of
	// quota, and no quota says nothing of period or burst.
	if (l.outside) {
		std::printf("limit         not visible: from this cgroup namespace the cgroup "
		    "cannot be found in the mount, nor any limit on it\n");
		return;
	}
	if (!l.quota) {
		std::printf("limit         no quota in %d %s looked at\n", l.levels,
		    plural(l.levels, "cgroup", "cgroups"));
		return;
	}
	std::printf("limit         %.2f CPU: %lld us of every %lld us, from %s\n",
	    quota_cpus(l), l.quota_us, l.period_us, l.source.c_str());
	// The burst line appears only with a positive burst, so a zero burst leaves no row.
	if (l.burst_us > 0)
		std::printf("burst         %lld us ahead of the quota allowed\n", l.burst_us);
}

static void
print_slowness(const Judgement &j)
{
	// Nothing is printed unless the run was slower than expected; the row then lists only the
	// causes that have a value.
	if (j.excess <= 0)
		return;
	std::printf("slow by       %.3f s:", j.excess);
	const char *separator = " ";
	for (const Cause &cause : cause_table) {
		// A pointer to member in the table picks which optional field of j.causes this cause
		// reads, so the row follows the table's order.
		const std::optional<double> &seconds = j.causes.*cause.seconds;
		if (seconds) {
			std::printf("%s%s %.3f s", separator, cause.label, *seconds);
			// After the first cause each later one is set off by a comma, giving e.g. "slow by
			// 0.400 s: a 0.100 s, b 0.300 s".
			separator = ", ";
		}
	}
	std::printf("\n");
}

static void
print_origin(const Origin &o)
{
	std::printf("node          %s (%s)", o.node.c_str(), o.node_from.c_str());
	// The node is always named; job, task and pod are added only when known.
	if (!o.job.empty())
		std::printf(", job %s", o.job.c_str());
	if (!o.task.empty())
		std::printf(", task %s", o.task.c_str());
	if (!o.pod.empty())
		std::printf(", pod %s", o.pod.c_str());
	std::printf("\n");
}

/* The own weight, and each ancestor's that has one. */
static void
print_weights(const Shares &s)
{
	// The separator also serves as a flag: while it is still empty no weight has been printed,
	// which turns the line's ending into "none readable".
	const char *separator = "";
	std::printf("weights       %s", s.version == 2 ? "cpu.weight " : "cpu.shares ");
	for (const Member &m : s.path) {
		// A negative weight marks one that could not be read, so that ancestor is left out.
		if (m.weight < 0)
			continue;
		std::printf("%s%lld for %s", separator, m.weight, m.dir.c_str());
		separator = ", ";
	}
	std::printf("%s\n", *separator == '\0' ? "none readable" : "");
}

/* What each conversion gives the request, and which the weight found matches. */
static void
print_conversion(const Shares &s, double request)
{
	// Shown only for cgroup v2 with the check's own weight readable, since the conversions map v1
	// shares to v2 weights.
	if (s.version != 2 || s.path.empty() || s.path.front().weight < 0)
		return;
	// For a request of 1.0 CPU, llround gives 1000 millicpus and 1000 * 1024 / 1000 gives 1024
	// shares; linear gives 39, quadratic 100 and systemd 100, so a weight of 100 matches the last
	// two.
	const long long shares = request_shares(request);
	const Conversions c = conversions(shares);
	std::printf("conversion    weight %lld for the request's %lld shares: linear %lld, "
	    "quadratic %lld, systemd %lld; ", s.path.front().weight, shares, c.linear, c.quadratic,
	    c.systemd);
	const std::vector<std::string> names = matching(c, s.path.front().weight);
	// The "none" line carries its own newline; otherwise the names are joined by " or " and one
	// newline ends them.
	if (names.empty())
		std::printf("it matches none\n");
	for (std::size_t i = 0; i < names.size(); i++)
		std::printf("%s%s", i == 0 ? "it matches " : " or ", names[i].c_str());
	if (!names.empty())
		std::printf("\n");
}

static void
print_share(const Run &f, const Judgement &j)
{
	const ShareFigures &s = f.share;
	// Without an entitlement the level could not be weighed, and the share figures say why.
	if (!j.entitled) {
		std::printf("share         not weighed: %s\n", s.why.c_str());
		return;
	}
	std::printf("share         %.3f CPU entitled by the weights at %d %s, %.3f got", *j.entitled,
	    s.levels, plural(s.levels, "level", "levels"), j.got);
	// A null pointer means the share was tested; otherwise it holds the reason it was not.
	if (j.untested != nullptr)
		std::printf("; not tested: %s\n", j.untested);
	else
		std::printf("\n");
	// The floor row is gated on the share figures having a floor, but the value printed is the
	// judgement's.
	if (s.floor)
		std::printf("floor         %.3f CPU by the kernel's weighting on each CPU apart, from "
		    "%s\n", *j.floor, s.floor_from.c_str());
}

/* The limit, and what the copies were and ran on. */
static void
print_setting(const Report &r)
{
	const Limit &l = r.limit;
	const Run &f = r.run;
	print_origin(r.origin);
	print_limit(l);
	// The intended figure exists only when one was given; zero or less means none.
	if (f.expect > 0)
		std::printf("intended      %.3f CPU, against %.3f CPU in force\n", f.expect, f.found);
	// The value in force afterwards is shown only when the verdict is that the limit changed
	// during the run.
	if (r.judgement.verdict == Verdict::limit_changed)
		std::printf("after         %.3f CPU in force when the copies had ended\n", f.found_after);
	std::printf("cgroup        v%d %s, at %s\n", l.version, l.cgroup.c_str(),
	    l.outside ? "(not visible)" : l.dir.c_str());
	std::printf("allowed CPUs  %d\n", f.cpus);
	std::printf("capacity      %.2f CPU for %d %s of %d s\n", f.capacity, f.copies,
	    plural(f.copies, "copy", "copies"), f.seconds);
	std::printf("kernel        %s\n", r.kernel.c_str());
	std::printf("copy      pid  processor       wall  run queue\n");
	for (std::size_t i = 0; i < r.copies.size(); i++) {
		const Copy &c = r.copies[i];
		// Copies are numbered from 1, the pid is cast to int for %d, and the wall column is each
		// copy's end minus its start.
		std::printf("%4zu  %7d  %7.3f s  %7.3f s", i + 1, static_cast<int>(c.pid), c.cpu,
		    c.ended - c.started);
		// The run-queue column is present only for copies whose wait was measured, so such rows
		// can be one column short.
		if (c.waited)
			std::printf("  %7.3f s", *c.waited);
		std::printf("\n");
	}
}

/* The time the copies took, what the cgroup used, and what the kernel throttled. */
static void
print_usage(const Report &r)
{
	const Run &f = r.run;
	const Judgement &j = r.judgement;
	std::printf("group         %.3f s of wall-clock time against %.3f s expected, "
	    "ratio %.3f\n", f.wall, j.expected, j.ratio);
	if (r.used.usage)
		std::printf("usage         %.3f s by the cgroup against %.3f s by the copies\n",
		    *r.used.usage, f.copies_cpu);
	else
		std::printf("usage         not visible; %.3f s by the copies\n", f.copies_cpu);
	// An absent figure counts as zero here, so the line appears only for a known, positive amount
	// of other work.
	if (j.other_work.value_or(0) > 0)
		std::printf("other work    %.3f s in the cgroup whose limit applies, beside the "
		    "copies and the checker\n", *j.other_work);
	// Throttling is reported only when all three counters were read.
	if (f.periods && f.throttled && f.throttled_time)
		std::printf("throttled     %lld of %lld periods, %.3f s\n", *f.throttled, *f.periods,
		    *f.throttled_time);
	// With a doubt, both bounds are given: a quota got of 0.95 and a doubt of 0.10 print 95.0 %
	// and as little as 85.0 %.
	if (j.quota_got && j.quota_doubt > 0)
		std::printf("per period    %.1f %% of the quota got in each throttled period, or as "
		    "little as %.1f %% if the unthrottled got as much and runtime was held over\n",
		    100 * *j.quota_got, 100 * (*j.quota_got - j.quota_doubt));
	else if (j.quota_got)
		std::printf("per period    %.1f %% of the quota got in each throttled period\n",
		    100 * *j.quota_got);
}

static void
print_resolution(const Resolution &res)
{
	// The two flags pick the wording of what each bound rests on; the figures themselves are
	// fractions scaled to percent.
	std::printf("resolution    +%.1f/-%.1f %%: the smallest deviation this check tells each way, "
	    "the faster %s, the slower %s\n", 100 * res.fast, 100 * res.slow,
	    res.fast_fine ? "by the run's end" : "by the throttled periods alone, as contention "
	    "left periods short of the quota", res.slow_fine ? "by the quota got in the throttled "
	    "periods" : "by the tolerance, as contention may slow a run that held");
}

void
print_table(const Report &r)
{
	const Run &f = r.run;
	const Judgement &j = r.judgement;
	print_setting(r);
	print_usage(r);
	print_resolution(j.resolution);
	print_slowness(j);
	// Weights are listed only when a cgroup path was read.
	if (!r.shares.path.empty())
		print_weights(r.shares);
	if (f.request > 0) {
		std::printf("request       %.3f CPU, %.3f promised to %d %s: %.3f got\n", f.request,
		    j.promised, f.copies, plural(f.copies, "copy", "copies"), j.got);
		print_conversion(r.shares, f.request);
	}
	print_share(f, j);
	// The percentage is skipped when the copies used no processor time, avoiding a division by
	// zero; 0.03 s against 10 s prints 0.30 %.
	if (f.copies_cpu > 0)
		std::printf("checker       %.3f s of processor time, %.2f %% of the copies'\n",
		    f.checker_cpu, 100 * f.checker_cpu / f.copies_cpu);
	else
		std::printf("checker       %.3f s of processor time\n", f.checker_cpu);
	std::printf("verdict       %s: %s\n", verdict_row(j.verdict).name, j.message.c_str());
}

static Json
limit_json(const Limit &l)
{
	// No quota gives null rather than an object of zeros.
	if (!l.quota)
		return nullptr;
	return {{"cpus", quota_cpus(l)}, {"quota_us", l.quota_us}, {"period_us", l.period_us},
	    {"burst_us", l.burst_us}, {"source", l.source}};
}

static Json
causes_json(const Judgement &j)
{
	Json slow = {{"excess_seconds", j.excess}};
	for (const Cause &cause : cause_table) {
		// Each cause's key is its metric name with "_seconds", null when that cause has no value.
		slow[std::string(cause.metric) + "_seconds"] = number_or_null(j.causes.*cause.seconds);
	}
	slow["largest"] = string_or_null(j.largest != nullptr ? j.largest->name : "");
	return slow;
}

static Json
conversion_json(const Shares &s, double request)
{
	// A missing path gives weight -1, so the weight test below covers it together with unreadable
	// weights.
	const long long weight = s.path.empty() ? -1 : s.path.front().weight;
	// Unlike the table, a request of zero or less also yields null here.
	if (request <= 0 || s.version != 2 || weight < 0)
		return nullptr;
	const long long shares = request_shares(request);
	const Conversions c = conversions(shares);
	return {{"weight", weight}, {"request_shares", shares}, {"linear", c.linear},
	    {"quadratic", c.quadratic}, {"systemd", c.systemd}, {"matches", matching(c, weight)}};
}

static Json
weights_json(const Shares &s)
{
	Json weights = Json::array();
	for (const Member &m : s.path) {
		if (m.weight >= 0)
			weights.push_back({{"cgroup", m.dir}, {"weight", m.weight}});
	}
	return weights;
}

static Json
share_json(const ShareFigures &s, const Judgement &j)
{
	Json favoured;
	// The favoured object is filled only when a sibling was named; otherwise it stays
	// default-constructed.
	if (!s.favoured.empty()) {
		favoured = {{"cgroup", s.favoured}, {"weight", s.favoured_weight},
		    {"got_cpus", s.favoured_got}, {"entitled_cpus", s.favoured_entitled}};
	}
	return {{"entitled_cpus", number_or_null(j.entitled)},
	    {"cgroup_entitled_cpus", number_or_null(s.entitled)},
	    {"cgroup_got_cpus", number_or_null(s.got)},
	    {"floor_cpus", s.floor ? number_or_null(j.floor) : Json()},
	    {"floor_from", string_or_null(s.floor ? s.floor_from : "")},
	    {"levels", s.levels}, {"not_weighed", string_or_null(s.why)},
	    {"tested", j.untested == nullptr},
	    {"untested", string_or_null(j.untested != nullptr ? j.untested : "")},
	    {"favoured", favoured}};
}

/* Where the check ran: the node, the kernel, the program and the cgroup. */
static Json
place_json(const Report &r)
{
	const Limit &l = r.limit;
	const Origin &o = r.origin;
	const Json origin = {{"node", string_or_null(o.node)},
	    {"node_from", string_or_null(o.node_from)}, {"job", string_or_null(o.job)},
	    {"task", string_or_null(o.task)}, {"pod", string_or_null(o.pod)}};
	const Json cgroup = {{"version", l.version}, {"path", l.cgroup},
	    {"directory", l.outside ? Json() : Json(l.dir)}, {"outside_namespace", l.outside}};
	return {{"version", CPUSPEND_VERSION}, {"origin", origin}, {"kernel", r.kernel},
	    {"program", r.program}, {"cgroup", cgroup}, {"limit", limit_json(l)}};
}

/* The copies' run, and what the cgroup's counters said of it. */
static Json
run_json(const Report &r)
{
	const Run &f = r.run;
	const Judgement &j = r.judgement;
	const CpuStats &u = r.used;
	return {{"limit_cpus", f.found}, {"limit_cpus_after", f.found_after},
	    {"expected_limit_cpus", number_or_null(f.expect, f.expect > 0)},
	    {"allowed_cpus", f.cpus}, {"copies", f.copies}, {"seconds", f.seconds},
	    {"capacity", f.capacity}, {"runs", runs_json(r.copies)}, {"wall_seconds", f.wall},
	    {"expected_seconds", j.expected}, {"ratio", j.ratio},
	    {"cgroup_usage_seconds", number_or_null(u.usage)},
	    {"limit_cgroup_usage_seconds", number_or_null(f.group_usage)},
	    {"copies_cpu_seconds", f.copies_cpu},
	    {"other_work_cpu_seconds", number_or_null(j.other_work)},
	    {"periods", number_or_null(f.periods)}, {"throttled_periods", number_or_null(f.throttled)},
	    {"throttled_seconds", number_or_null(f.throttled_time)},
	    {"cpu_pressure_seconds", number_or_null(u.pressure)},
	    {"cpu_pressure_system_wide", u.pressure_system}, {"steal_seconds", number_or_null(u.steal)}};
}

void
print_json(const Report &r)
{
	const Run &f = r.run;
	const Judgement &j = r.judgement;
	const Resolution &res = j.resolution;
	// The parts are merged in order into one flat object; a key given by a later part replaces one
	// of the same name.
	Json w = place_json(r);
	w.update(run_json(r));
	w.update({{"slow", causes_json(j)}, {"request_cpus", number_or_null(f.request, f.request > 0)},
	    {"promised_cpus", number_or_null(j.promised, f.request > 0)}, {"got_cpus", j.got},
	    {"weights", weights_json(r.shares)}, {"conversion", conversion_json(r.shares, f.request)},
	    {"share", share_json(f.share, j)}, {"checker_cpu_seconds", f.checker_cpu},
	    {"tolerance_percent", 100 * r.params.tolerance},
	    {"allowed_early_percent", 100 * j.allowed_early},
	    {"quota_got_percent", j.quota_got ? Json(100 * *j.quota_got) : Json()},
	    {"resolution", {{"faster_percent", 100 * res.fast}, {"slower_percent", 100 * res.slow},
	        {"faster_by_end", res.fast_fine}, {"slower_by_quota", res.slow_fine}}},
	    {"verdict", verdict_row(j.verdict).name}, {"message", j.message}});
	std::printf("%s\n", json_text(w).c_str());
}

static std::map<std::string, int>
counts(const Gathering &g)
{
	// A std::map keeps the verdicts sorted by name, and both outputs list the counts in that
	// order.
	std::map<std::string, int> by_verdict;
	for (const Gathered &report : g.reports)
		by_verdict[report.verdict]++;
	return by_verdict;
}

int
gathered_status(const Gathering &g, int expected)
{
	// Duplicates do not count against completeness, but broken lines do; with 5 expected and 4
	// reports the status is 2 even if all held. An expected count of zero or less never triggers
	// this.
	if (g.reports.empty() || static_cast<int>(g.reports.size()) < expected || !g.broken.empty())
		return 2;
	for (const Gathered &report : g.reports) {
		if (!held(report))
			return 1;
	}
	return 0;
}

void
print_gathered_table(const Gathering &g, int expected)
{
	std::printf("%-24s %10s %9s %7s  %s\n", "node", "limit", "capacity", "ratio", "verdict");
	for (const Gathered &r : g.reports) {
		std::printf("%-24s %6.2f CPU %9.2f %7.3f  %s\n", row_name(r).c_str(), r.limit_cpus,
		    r.capacity, r.ratio, r.verdict.c_str());
	}
	std::printf("%zu %s", g.reports.size(), g.reports.size() == 1 ? "report" : "reports");
	if (expected > 0)
		std::printf(" of %d expected", expected);
	// Each tail is added only when nonzero, e.g. "4 reports of 5 expected, 1 broken: 3 ok, 1
	// not-held".
	if (g.other_lines > 0)
		std::printf(", %d other %s", g.other_lines, g.other_lines == 1 ? "line" : "lines");
	if (!g.broken.empty())
		std::printf(", %zu broken", g.broken.size());
	if (!g.duplicates.empty())
		std::printf(", %zu duplicated", g.duplicates.size());
	const char *separator = ": ";
	for (const auto &[verdict, n] : counts(g)) {
		std::printf("%s%d %s", separator, n, verdict.c_str());
		separator = ", ";
	}
	std::printf("\n");
	// Broken lines are listed first, then duplicates, each with the line it came from.
	for (const auto *passed : {&g.broken, &g.duplicates}) {
		for (const Passed &p : *passed)
			std::printf("line %ld: %s\n", p.line, p.why.c_str());
	}
	/* Named whether or not reports are missing too. */
	bool named = false;
	// The first node that did not hold opens the sentence and each later one is joined with a
	// comma.
	for (const Gathered &r : g.reports) {
		if (!held(r)) {
			std::printf("%s%s", named ? ", " : "the limit did not hold on ",
			    row_name(r).c_str());
			named = true;
		}
	}
	if (named)
		std::printf("\n");
}

static Json
gathered_row_json(const Gathered &r)
{
	// Negative numbers in a gathered row mean unknown, so each is written as null.
	return {{"node", string_or_null(r.origin.node)}, {"job", string_or_null(r.origin.job)},
	    {"task", string_or_null(r.origin.task)}, {"pod", string_or_null(r.origin.pod)},
	    {"limit_cpus", number_or_null(r.limit_cpus, r.limit_cpus >= 0)},
	    {"capacity", number_or_null(r.capacity, r.capacity >= 0)},
	    {"ratio", number_or_null(r.ratio, r.ratio >= 0)}, {"verdict", r.verdict},
	    {"message", r.message}};
}

/* The rows are written one at a time, not held all at once as one object. */
void
print_gathered_json(const Gathering &g, int expected)
{
	// The order must match gathered_status's codes 0, 1 and 2, which index this array.
	static const char *const verdicts[] = {"ok", "not-held", "incomplete"};
	std::printf("{\"reports\":[");
	// Rows are joined by commas, with none before the first.
	for (std::size_t i = 0; i < g.reports.size(); i++)
		std::printf("%s%s", i == 0 ? "" : ",", json_text(gathered_row_json(g.reports[i])).c_str());
	Json j = {{"other_lines", g.other_lines}};
	// Both lists take the same shape, an array of line and reason, under their own key.
	for (const auto &[key, passed] : {std::pair{"broken", &g.broken}, {"duplicates", &g.duplicates}}) {
		j[key] = Json::array();
		for (const Passed &p : *passed)
			j[key].push_back({{"line", p.line}, {"why", p.why}});
	}
	j["expected_reports"] = expected > 0 ? Json(expected) : Json();
	j["counts"] = Json::object();
	for (const auto &[verdict, n] : counts(g))
		j["counts"][verdict] = n;
	j["not_held"] = Json::array();
	for (const Gathered &r : g.reports) {
		if (!held(r))
			j["not_held"].push_back(row_name(r));
	}
	j["verdict"] = verdicts[gathered_status(g, expected)];
	/* The rest of the object, after its opening brace. */
	std::printf("],%s\n", json_text(j).c_str() + 1);
}

} // namespace check_limit
