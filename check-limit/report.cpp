// SPDX-License-Identifier: ISC
#include "report.h"

#include <cstdio>
#include <map>

#include "json.h"

static const char *
plural(double n, const char *one, const char *more)
{
	return n == 1 ? one : more;
}

static void
print_limit(const Limit &l)
{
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
	if (l.burst_us > 0)
		std::printf("burst         %lld us ahead of the quota allowed\n", l.burst_us);
}

static void
print_slowness(const Judgement &j)
{
	if (j.excess <= 0)
		return;
	std::printf("slow by       %.3f s:", j.excess);
	const char *separator = " ";
	for (const Cause &cause : cause_table) {
		const double seconds = j.causes.*cause.seconds;
		if (seconds >= 0) {
			std::printf("%s%s %.3f s", separator, cause.label, seconds);
			separator = ", ";
		}
	}
	std::printf("\n");
}

static void
print_origin(const Origin &o)
{
	std::printf("node          %s (%s)", o.node.c_str(), o.node_from.c_str());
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
	const char *separator = "";
	std::printf("weights       %s", s.version == 2 ? "cpu.weight " : "cpu.shares ");
	for (const Member &m : s.path) {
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
	if (s.version != 2 || s.path.empty() || s.path.front().weight < 0)
		return;
	const long long shares = request_shares(request);
	const Conversions c = conversions(shares);
	std::printf("conversion    weight %lld for the request's %lld shares: linear %lld, "
	    "quadratic %lld, systemd %lld; ", s.path.front().weight, shares, c.linear, c.quadratic,
	    c.systemd);
	const std::vector<std::string> names = matching(c, s.path.front().weight);
	if (names.empty())
		std::printf("it matches none\n");
	for (std::size_t i = 0; i < names.size(); i++)
		std::printf("%s%s", i == 0 ? "it matches " : " or ", names[i].c_str());
	if (!names.empty())
		std::printf("\n");
}

static void
print_share(const Figures &f, const Judgement &j)
{
	const ShareFigures &s = f.share;
	if (s.entitled < 0) {
		std::printf("share         not weighed: %s\n", s.why.c_str());
		return;
	}
	std::printf("share         %.3f CPU entitled by the weights at %d %s, %.3f got", j.entitled,
	    s.levels, plural(s.levels, "level", "levels"), j.got);
	if (j.untested != nullptr)
		std::printf("; not tested: %s\n", j.untested);
	else
		std::printf("\n");
	if (s.floor >= 0)
		std::printf("floor         %.3f CPU by the kernel's weighting on each CPU apart, from "
		    "%s\n", j.floor, s.floor_from.c_str());
}

/* The limit, and what the copies were and ran on. */
static void
print_setting(const Report &r)
{
	const Limit &l = r.limit;
	const Figures &f = r.figures;
	print_origin(r.origin);
	print_limit(l);
	if (f.expect > 0)
		std::printf("intended      %.3f CPU, against %.3f CPU in force\n", f.expect, f.found);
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
		std::printf("%4zu  %7d  %7.3f s  %7.3f s", i + 1, static_cast<int>(c.pid), c.cpu,
		    c.ended - c.started);
		if (c.waited >= 0)
			std::printf("  %7.3f s", c.waited);
		std::printf("\n");
	}
}

/* The time the copies took, what the cgroup used, and what the kernel throttled. */
static void
print_usage(const Report &r)
{
	const Figures &f = r.figures;
	const Judgement &j = r.judgement;
	std::printf("group         %.3f s of wall-clock time against %.3f s expected, "
	    "ratio %.3f\n", f.wall, j.expected, j.ratio);
	if (r.used.usage >= 0)
		std::printf("usage         %.3f s by the cgroup against %.3f s by the copies\n",
		    r.used.usage, f.copies_cpu);
	else
		std::printf("usage         not visible; %.3f s by the copies\n", f.copies_cpu);
	if (j.other_work > 0)
		std::printf("other work    %.3f s in the cgroup whose limit applies, beside the "
		    "copies and the checker\n", j.other_work);
	if (f.periods >= 0)
		std::printf("throttled     %lld of %lld periods, %.3f s\n", f.throttled, f.periods,
		    f.throttled_time);
	if (j.quota_got >= 0 && j.quota_doubt > 0)
		std::printf("per period    %.1f %% of the quota got in each throttled period, or as "
		    "little as %.1f %% if the unthrottled got as much and runtime was held over\n",
		    100 * j.quota_got, 100 * (j.quota_got - j.quota_doubt));
	else if (j.quota_got >= 0)
		std::printf("per period    %.1f %% of the quota got in each throttled period\n",
		    100 * j.quota_got);
}

static void
print_resolution(const Resolution &res)
{
	std::printf("resolution    +%.1f/-%.1f %%: the smallest deviation this check tells each way, "
	    "the faster %s, the slower %s\n", 100 * res.fast, 100 * res.slow,
	    res.fast_fine ? "by the run's end" : "by the throttled periods alone, as contention "
	    "left periods short of the quota", res.slow_fine ? "by the quota got in the throttled "
	    "periods" : "by the tolerance, as contention may slow a run that held");
}

void
print_table(const Report &r)
{
	const Figures &f = r.figures;
	const Judgement &j = r.judgement;
	print_setting(r);
	print_usage(r);
	print_resolution(j.resolution);
	print_slowness(j);
	if (!r.shares.path.empty())
		print_weights(r.shares);
	if (f.request > 0) {
		std::printf("request       %.3f CPU, %.3f promised to %d %s: %.3f got\n", f.request,
		    j.promised, f.copies, plural(f.copies, "copy", "copies"), j.got);
		print_conversion(r.shares, f.request);
	}
	print_share(f, j);
	if (f.copies_cpu > 0)
		std::printf("checker       %.3f s of processor time, %.2f %% of the copies'\n",
		    f.checker_cpu, 100 * f.checker_cpu / f.copies_cpu);
	else
		std::printf("checker       %.3f s of processor time\n", f.checker_cpu);
	std::printf("verdict       %s: %s\n", verdict_name(j.verdict), j.message.c_str());
}

static void
limit_json(JsonWriter &j, const Limit &l)
{
	if (!l.quota) {
		j.null("limit");
		return;
	}
	j.open("limit")
	    .number("cpus", quota_cpus(l))
	    .integer("quota_us", l.quota_us)
	    .integer("period_us", l.period_us)
	    .integer("burst_us", l.burst_us)
	    .string("source", l.source)
	    .close();
}

static void
causes_json(JsonWriter &w, const Judgement &j)
{
	w.open("slow").number("excess_seconds", j.excess);
	for (const Cause &cause : cause_table) {
		const double seconds = j.causes.*cause.seconds;
		w.number((std::string(cause.metric) + "_seconds").c_str(), seconds, seconds >= 0);
	}
	w.string_or_null("largest", j.largest != nullptr ? j.largest->name : "").close();
}

/* The weights, and what each conversion gives the request's shares. */
static void
weights_json(JsonWriter &w, const Shares &s, double request)
{
	w.open_array("weights");
	for (const Member &m : s.path) {
		if (m.weight >= 0)
			w.open().string("cgroup", m.dir).integer("weight", m.weight).close();
	}
	w.close_array();
	const long long weight = s.path.empty() ? -1 : s.path.front().weight;
	if (request <= 0 || s.version != 2 || weight < 0) {
		w.null("conversion");
		return;
	}
	const long long shares = request_shares(request);
	const Conversions c = conversions(shares);
	w.open("conversion")
	    .integer("weight", weight)
	    .integer("request_shares", shares)
	    .integer("linear", c.linear)
	    .integer("quadratic", c.quadratic)
	    .integer("systemd", c.systemd)
	    .open_array("matches");
	for (const std::string &name : matching(c, weight))
		w.string(nullptr, name);
	w.close_array().close();
}

static void
share_json(JsonWriter &w, const ShareFigures &s, const Judgement &j)
{
	const bool known = s.entitled >= 0;
	w.open("share")
	    .number("entitled_cpus", j.entitled, known)
	    .number("cgroup_entitled_cpus", s.entitled, known)
	    .number("cgroup_got_cpus", s.got, s.got >= 0)
	    .number("floor_cpus", j.floor, known && s.floor >= 0)
	    .string_or_null("floor_from", s.floor >= 0 ? s.floor_from : "")
	    .integer("levels", s.levels)
	    .string_or_null("not_weighed", s.why)
	    .boolean("tested", j.untested == nullptr)
	    .string_or_null("untested", j.untested != nullptr ? j.untested : "");
	if (s.favoured.empty()) {
		w.null("favoured");
	} else {
		w.open("favoured")
		    .string("cgroup", s.favoured)
		    .integer("weight", s.favoured_weight)
		    .number("got_cpus", s.favoured_got)
		    .number("entitled_cpus", s.favoured_entitled)
		    .close();
	}
	w.close();
}

/* Where the check ran: the node, the kernel, the program and the cgroup. */
static void
place_json(JsonWriter &w, const Report &r)
{
	const Limit &l = r.limit;
	w.string("version", CPUSPEND_VERSION)
	    .open("origin")
	    .string_or_null("node", r.origin.node)
	    .string_or_null("node_from", r.origin.node_from)
	    .string_or_null("job", r.origin.job)
	    .string_or_null("task", r.origin.task)
	    .string_or_null("pod", r.origin.pod)
	    .close()
	    .string("kernel", r.kernel)
	    .string("program", r.program)
	    .open("cgroup")
	    .integer("version", l.version)
	    .string("path", l.cgroup);
	if (l.outside)
		w.null("directory");
	else
		w.string("directory", l.dir);
	w.boolean("outside_namespace", l.outside).close();
	limit_json(w, l);
}

/* The copies' run, and what the cgroup's counters said of it. */
static void
run_json(JsonWriter &w, const Report &r)
{
	const Figures &f = r.figures;
	const Judgement &j = r.judgement;
	const CpuStats &u = r.used;
	const bool stats = f.periods >= 0;
	w.number("limit_cpus", f.found)
	    .number("limit_cpus_after", f.found_after)
	    .number("expected_limit_cpus", f.expect, f.expect > 0)
	    .integer("allowed_cpus", f.cpus)
	    .integer("copies", f.copies)
	    .integer("seconds", f.seconds)
	    .number("capacity", f.capacity);
	runs_json(w, r.copies);
	w.number("wall_seconds", f.wall)
	    .number("expected_seconds", j.expected)
	    .number("ratio", j.ratio)
	    .number("cgroup_usage_seconds", u.usage, u.usage >= 0)
	    .number("limit_cgroup_usage_seconds", f.group_usage, f.group_usage >= 0)
	    .number("copies_cpu_seconds", f.copies_cpu)
	    .number("other_work_cpu_seconds", j.other_work, j.other_work >= 0)
	    .number("periods", static_cast<double>(f.periods), stats)
	    .number("throttled_periods", static_cast<double>(f.throttled), stats)
	    .number("throttled_seconds", f.throttled_time, f.throttled_time >= 0)
	    .number("cpu_pressure_seconds", u.pressure, u.pressure >= 0)
	    .boolean("cpu_pressure_system_wide", u.pressure_system)
	    .number("steal_seconds", u.steal, u.steal >= 0);
}

void
print_json(const Report &r)
{
	const Figures &f = r.figures;
	const Judgement &j = r.judgement;
	JsonWriter w;
	w.open();
	place_json(w, r);
	run_json(w, r);
	causes_json(w, j);
	w.number("request_cpus", f.request, f.request > 0)
	    .number("promised_cpus", j.promised, f.request > 0)
	    .number("got_cpus", j.got);
	weights_json(w, r.shares, f.request);
	share_json(w, f.share, j);
	w.number("checker_cpu_seconds", f.checker_cpu)
	    .number("tolerance_percent", 100 * f.tolerance)
	    .number("allowed_early_percent", 100 * j.allowed_early)
	    .number("quota_got_percent", 100 * j.quota_got, j.quota_got >= 0)
	    .open("resolution")
	    .number("faster_percent", 100 * j.resolution.fast)
	    .number("slower_percent", 100 * j.resolution.slow)
	    .boolean("faster_by_end", j.resolution.fast_fine)
	    .boolean("slower_by_quota", j.resolution.slow_fine)
	    .close()
	    .string("verdict", verdict_name(j.verdict))
	    .string("message", j.message)
	    .close();
	std::printf("%s\n", w.text().c_str());
}


static std::map<std::string, int>
counts(const Gathering &g)
{
	std::map<std::string, int> by_verdict;
	for (const Gathered &report : g.reports)
		by_verdict[report.verdict]++;
	return by_verdict;
}

int
gathered_status(const Gathering &g, int expected)
{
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
	for (const auto *passed : {&g.broken, &g.duplicates}) {
		for (const Passed &p : *passed)
			std::printf("line %ld: %s\n", p.line, p.why.c_str());
	}
	/* Named whether or not reports are missing too. */
	bool named = false;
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

/* A row for each report. */
static void
gathered_rows_json(JsonWriter &j, const Gathering &g)
{
	j.open_array("reports");
	for (const Gathered &r : g.reports) {
		j.open()
		    .string_or_null("node", r.origin.node)
		    .string_or_null("job", r.origin.job)
		    .string_or_null("task", r.origin.task)
		    .string_or_null("pod", r.origin.pod)
		    .number("limit_cpus", r.limit_cpus, r.limit_cpus >= 0)
		    .number("capacity", r.capacity, r.capacity >= 0)
		    .number("ratio", r.ratio, r.ratio >= 0)
		    .string("verdict", r.verdict)
		    .string("message", r.message)
		    .close();
	}
	j.close_array();
}

void
print_gathered_json(const Gathering &g, int expected)
{
	static const char *const verdicts[] = {"ok", "not-held", "incomplete"};
	JsonWriter j;
	j.open();
	gathered_rows_json(j, g);
	j.integer("other_lines", g.other_lines);
	for (const auto &[key, passed] : {std::pair{"broken", &g.broken}, {"duplicates", &g.duplicates}}) {
		j.open_array(key);
		for (const Passed &p : *passed)
			j.open().integer("line", p.line).string("why", p.why).close();
		j.close_array();
	}
	if (expected > 0)
		j.integer("expected_reports", expected);
	else
		j.null("expected_reports");
	j.open("counts");
	for (const auto &[verdict, n] : counts(g))
		j.integer(verdict.c_str(), n);
	j.close().open_array("not_held");
	for (const Gathered &r : g.reports) {
		if (!held(r))
			j.string(nullptr, row_name(r));
	}
	j.close_array()
	    .string("verdict", verdicts[gathered_status(g, expected)])
	    .close();
	std::printf("%s\n", j.text().c_str());
}
