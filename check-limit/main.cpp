// SPDX-License-Identifier: ISC
/*
 * cpuspend-check-limit: runs copies of cpuspend under the CPU limit this
 * process is held to and says whether the limit held, by comparing the
 * wall-clock time the copies took with what their known spend of processor
 * time needs at the capacity the limit allows.
 */

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgroup.h"
#include "check_limit.h"
#include "cli.h"
#include "process.h"
#include "copies.h"
#include "metrics.h"
#include "progress.h"
#include "publish.h"
#include "report.h"
#include "placement.h"
#include "verdict.h"

namespace check_limit {

static constexpr char name[] = "cpuspend-check-limit";
static constexpr double default_tolerance = 10; /* percent */
static constexpr double microseconds = 1e6;
/* A request a hair over a whole number of CPUs, as 1001m, needs no more copies. */
static constexpr double cpus_epsilon = 0.01;
/* What the Downward API gives for limits.cpu with divisor 1m: a whole number. */
static constexpr char expect_variable[] = "CPUSPEND_EXPECT_MILLICPUS";
/* And for requests.cpu. */
static constexpr char request_variable[] = "CPUSPEND_REQUEST_MILLICPUS";

static void
usage(std::FILE *out)
{
	const int indent = static_cast<int>(sizeof name - 1);
	std::fprintf(out, "usage: %s [--json | --metrics] [--copies N] [--seconds S] "
	    "[--tolerance PERCENT]\n       %*s [--expect CPUS] [--request CPUS] [--program PATH]\n"
	    "       %*s [--textfile PATH]\n"
	    "       %*s [--push URL [--ca-file FILE] [--bearer-token-file FILE |\n"
	    "       %*s  --basic-auth-file FILE] [--timeout SECONDS]]\n"
	    "       %s --gather [--reports N] [--json] < reports\n"
	    "       %s --help | --version\n", name, indent, "", indent, "", indent, "", indent, "",
	    name, name);
}

static const Cli cli = {name, CPUSPEND_VERSION, usage};

namespace {

struct Options {
	CopyOptions run;
	double expect = 0;
	double request = 0;
	bool gather = false;
	int reports = 0; /* expected by --gather; 0: any number */
};

} // namespace

/* Millicpus from the environment, when it gives them and no option does. */
static double
cpus_from_environment(const char *variable)
{
	const char *value = std::getenv(variable);
	if (value == nullptr || *value == '\0')
		return 0;
	double cpus = 0;
	if (std::strchr(value, '.') != nullptr || !parse_cpus(std::string(value) + "m", &cpus))
		invalid_value(variable, value);
	return cpus;
}

/* A number of processors given to an option, or a usage error. */
static double
cpus_option(const char *option, const char *value)
{
	double cpus = 0;
	if (!parse_cpus(value, &cpus))
		invalid_value(option, value);
	return cpus;
}

/* Options given together that do not go together are a usage error. */
static void
check_combinations(const Options &o)
{
	const char *wrong = nullptr;
	if (o.reports > 0 && !o.gather)
		wrong = "--reports goes with --gather";
	else if (o.gather && metrics_wanted(o.run.metrics))
		wrong = "--metrics, --textfile and --push do not go with --gather";
	if (wrong != nullptr)
		usage_error(wrong);
}

/* What the environment gives that no option did, and the copies a request needs. */
static void
complete(Options &o)
{
	if (o.expect == 0)
		o.expect = cpus_from_environment(expect_variable);
	if (o.request == 0)
		o.request = cpus_from_environment(request_variable);
	/* Enough copies to use what is requested, one a CPU. */
	if (o.request > 0 && !o.run.copies_given)
		o.run.copies = std::max(1, static_cast<int>(std::ceil(o.request - cpus_epsilon)));
}

static Options
parse_options(int argc, char *argv[])
{
	enum { expect = option_own, request, gather, reports };
	const std::vector<option> longs = options_with({
	    {"expect", required_argument, nullptr, expect},
	    {"request", required_argument, nullptr, request},
	    {"gather", no_argument, nullptr, gather},
	    {"reports", required_argument, nullptr, reports},
	});
	Options o;
	o.run.tolerance = default_tolerance;
	int c;
	while ((c = getopt_long(argc, argv, "", longs.data(), nullptr)) != -1) {
		if (shared_option(c, o.run))
			continue;
		if (c == gather)
			o.gather = true;
		else if (c == reports)
			o.reports = whole_number("--reports", optarg, 1, INT_MAX);
		else if (c == expect)
			o.expect = cpus_option("--expect", optarg);
		else if (c == request)
			o.request = cpus_option("--request", optarg);
		else
			usage_error();
	}
	no_operands(argc, argv);
	check_shared_options(o.run);
	check_combinations(o);
	complete(o);
	return o;
}

/* The limit in force: the quota's processors, else the CPUs this may run on. */
static double
limit_in_force(const Limit &limit, int cpus)
{
	return limit.quota ? quota_cpus(limit) : cpus;
}

/*
 * The seconds the cgroups' usages count over: from before the copies
 * start to after they end, which under contention can be much longer than
 * the copies' own wall-clock time.
 */
static double
shares_span(const Shares &shares, double wall)
{
	return shares.span > 0 ? shares.span : wall;
}

/*
 * The rest of the run's figures, once the copies have ended and the limit
 * is read again: the CPUs and the capacity are known from before.
 */
static void
figures(const Options &o, const Limit &after, Report &r)
{
	const Limit &l = r.limit;
	Run &f = r.run;
	f.copies = o.run.copies;
	f.seconds = o.run.seconds;
	f.quota = l.quota;
	f.quota_cpus = l.quota ? quota_cpus(l) : 0;
	f.period = l.quota ? static_cast<double>(l.period_us) / microseconds : 0;
	f.burst = static_cast<double>(l.burst_us) / microseconds;
	const CopyTimes times = copy_times(r.copies);
	f.wall = times.wall;
	f.copies_cpu = times.cpu;
	f.run_queue = times.run_queue;
	f.blocked = times.blocked;
	f.periods = r.used.periods;
	f.throttled = r.used.throttled;
	f.throttled_time = r.used.throttled_time;
	f.group_usage = r.used.group_usage;
	f.pressure = r.used.pressure;
	const long online = sysconf(_SC_NPROCESSORS_ONLN);
	if (r.used.steal && online > 0)
		f.steal = *r.used.steal / static_cast<double>(online);
	rusage self{};
	getrusage(RUSAGE_SELF, &self);
	f.checker_cpu = cpu_seconds(self);
	f.expect = o.expect;
	f.found = limit_in_force(l, f.cpus);
	f.found_after = limit_in_force(after, allowed_cpus());
	f.request = o.request;
	f.share = entitlement(r.shares, shares_span(r.shares, f.wall), f.cpus);
}

/* Reads reports from standard input and answers for them all. */
static int
gather_reports(const Options &o)
{
	const Gathering g = gather(stdin);
	if (o.run.json)
		print_gathered_json(g, o.reports);
	else
		print_gathered_table(g, o.reports);
	const int status = gathered_status(g, o.reports);
	if (g.reports.empty())
		std::fprintf(stderr, "%s: no report among %d %s of input\n", name, g.other_lines,
		    g.other_lines == 1 ? "line" : "lines");
	else if (!g.broken.empty())
		std::fprintf(stderr, "%s: %zu %s not be read whole\n", name, g.broken.size(),
		    g.broken.size() == 1 ? "report could" : "reports could");
	else if (status == 2)
		std::fprintf(stderr, "%s: %zu of %d reports expected\n", name, g.reports.size(),
		    o.reports);
	return status;
}

/*
 * Runs the copies, with the cgroup's counters and weights read before and
 * after them, and where the tasks sat while they ran.
 */
static Placement
measure(const Options &o, Report &r)
{
	const sigset_t watched = watched_signals();
	sigset_t old_mask;
	sigprocmask(SIG_BLOCK, &watched, &old_mask);
	r.copies.resize(static_cast<std::size_t>(o.run.copies));
	const CpuStats before = read_stats("", r.limit);
	const Shares shares_before = read_shares("", r.limit);
	const double capacity = r.run.capacity;
	Progress progress(name, o.run.copies * static_cast<double>(o.run.seconds) / capacity);
	Sampler sampler(shares_before, capacity);
	const RunEnd end = run_copies(o.run.program, o.run.seconds, old_mask, r.copies, &progress,
	    &sampler);
	if (end.how != RunEnd::done)
		copies_stopped(end, r.copies);
	r.used = stats_since(before, read_stats("", r.limit));
	r.shares = shares_since(shares_before, read_shares("", r.limit));
	return sampler.placement();
}

static int
check(int argc, char *argv[], CannotCheck &cannot)
{
	Options o = parse_options(argc, argv);
	if (o.gather)
		return gather_reports(o);
	cannot = {o.run, origin_from_environment(),
	    [expect = o.expect](const Origin &at) { return cannot_check_metrics(at, expect); }};
	o.run.program = resolve_program(o.run.program);

	Report r;
	r.origin = cannot.origin;
	r.limit = find_limit("");
	if (r.limit.version == 0)
		cannot_check("no CPU controller visible: " + r.limit.why);
	utsname host{};
	uname(&host);
	r.kernel = host.release;
	r.program = o.run.program;
	const int cpus = allowed_cpus();
	r.run.cpus = cpus;
	r.run.capacity = copies_capacity(r.limit, cpus, o.run.copies);
	const Placement placement = measure(o, r);
	figures(o, find_limit(""), r);
	per_cpu_floor(r.run.share, placement, r.shares,
	    {shares_span(r.shares, r.run.wall), o.run.copies, cpus});
	r.params.tolerance = o.run.tolerance / 100;
	r.judgement = judge(r.run, r.params);
	return send_report(cli, o.run, r, verdict_row(r.judgement.verdict).status, limit_metrics);
}

} // namespace check_limit

int
check_limit_main(int argc, char *argv[])
{
	return checker_main(check_limit::cli, argc, argv, check_limit::check);
}
