// SPDX-License-Identifier: ISC
/*
 * The checkers run as users run them, without privileges: the usage
 * errors, a program that fails, and the starts that once left copies
 * running or the checker waiting for ever: SIGCHLD ignored, an interrupt
 * while a wrapper that forks runs cpuspend, a checker killed outright, and
 * more copies than the open-files limit; a report that cannot be written;
 * and a copy stopped for a known time.  What needs the machine's cgroup
 * file system is skipped where the checker sees none, as in a build root
 * without /sys.
 */

#include "launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "metrics_page.h"
#include "process.h"

namespace {

const std::string checker = CHECK_LIMIT_BINARY;

Outcome
check(const Args &args, const Args &env = {})
{
	Launch launch;
	launch.program = checker;
	launch.env = env;
	return Child(args, launch).wait();
}

/* The program started by bash, which first runs the commands in prologue. */
Outcome
run_after(const std::string &prologue, const std::string &program, const std::string &args)
{
	Launch launch;
	launch.program = "/bin/bash";
	return Child({"-c", prologue + "; exec " + program + " " + args}, launch).wait();
}

Outcome
check_after(const std::string &prologue, const std::string &args)
{
	return run_after(prologue, checker, args);
}

/* Whether the checker finds a cgroup file system here, asked of it once. */
bool
cgroup_visible()
{
	static const bool visible = check({"--program", "/bin/true", "--seconds", "1"}).err.find(
	    "no CPU controller visible") == std::string::npos;
	return visible;
}

#define SKIP_WITHOUT_CGROUP() \
	do { \
		if (!cgroup_visible()) \
			GTEST_SKIP() << "the checker sees no cgroup file system here"; \
	} while (0)

TEST(CheckLimitProgram, UsageErrorsExitTwoWithTheUsage)
{
	const std::vector<Args> cases = {
	    {"--copies", "0"}, {"--copies", "4097"}, {"--copies", "x"}, {"--seconds", "0"},
	    {"--tolerance", "-1"}, {"--expect", "0"}, {"--expect", "-1"}, {"--expect", "1.5.2"},
	    {"--expect", "5mm"}, {"--expect", ""}, {"--expect"}, {"--request", "0"},
	    {"--request", "1.5.2"}, {"--request", "-1"}, {"--request"}, {"--bogus"}, {"extra"},
	    {"--json=1"}, {"--json", "--metrics"}, {"--textfile", ""}, {"--push", "ftp://host/"},
	    {"--push", "http://user:secret@host/"}, {"--gather", "--metrics"},
	    {"--gather", "--textfile", "x.prom"}, {"--timeout", "0"},
	    {"--bearer-token-file", "a", "--basic-auth-file", "b"},
	};
	for (const Args &args : cases) {
		const Outcome run = check(args);
		EXPECT_EQ(run.exit_status, 2) << describe(checker, args);
		EXPECT_EQ(run.out, "") << describe(checker, args);
		EXPECT_NE(run.err.find("usage: cpuspend-check-limit "), std::string::npos)
		    << describe(checker, args) << ": " << run.err;
	}
}

TEST(CheckLimitProgram, ABadLimitOrRequestFromTheEnvironmentIsAUsageError)
{
	for (const std::string variable : {"CPUSPEND_EXPECT_MILLICPUS", "CPUSPEND_REQUEST_MILLICPUS"}) {
		for (const char *value : {"abc", "0.5", "500m", "0", "-500"}) {
			const Outcome run = check({"--program", "/bin/true"}, {variable + "=" + value});
			EXPECT_EQ(run.exit_status, 2) << variable << "=" << value;
			EXPECT_NE(run.err.find(variable + ": invalid value"), std::string::npos)
			    << value << ": " << run.err;
		}
	}
}

/* A request runs a copy for each CPU it asks, unless --copies says otherwise. */
TEST(CheckLimitProgram, ARequestSetsTheCopies)
{
	SKIP_WITHOUT_CGROUP();
	const std::pair<Args, const char *> cases[] = {
	    {{"--request", "1.5"}, "\"copies\":2,"},
	    {{"--request", "1001m"}, "\"copies\":1,"},
	    {{"--request", "3", "--copies", "1"}, "\"copies\":1,"},
	    {{}, "\"copies\":3,"},
	};
	for (const auto &[given, copies] : cases) {
		Args args = {"--program", "/bin/true", "--seconds", "1", "--json"};
		args.insert(args.end(), given.begin(), given.end());
		const Outcome run = check(args, {"CPUSPEND_REQUEST_MILLICPUS=2500"});
		EXPECT_NE(run.out.find(copies), std::string::npos) << describe(checker, args) << run.out;
	}
}

TEST(CheckLimitProgram, AFailingProgramEndsTheCheckInOneLine)
{
	SKIP_WITHOUT_CGROUP();
	const Outcome run = check({"--program", "/bin/false", "--copies", "3", "--seconds", "1"});
	EXPECT_EQ(run.exit_status, 2);
	EXPECT_EQ(run.out, "");
	EXPECT_NE(run.err.find(") exited with status 1"), std::string::npos) << run.err;
	EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

/*
 * With SIGCHLD ignored the kernel reaps the copies itself; unless the
 * checker takes SIGCHLD back, it waits for ever and the launch's wall-clock
 * limit ends the test.  /bin/true spends nothing, so the run is fast.
 */
TEST(CheckLimitProgram, SigchldIgnoredAtTheStartDoesNotHang)
{
	SKIP_WITHOUT_CGROUP();
	const Outcome run = check_after("trap '' CHLD", "--program /bin/true --copies 3 --seconds 1");
	EXPECT_EQ(run.exit_status, 1) << run.err;
	EXPECT_NE(run.out.find("verdict       faster"), std::string::npos) << run.out;
}

TEST(CheckLimitProgram, MoreCopiesThanTheOpenFilesLimit)
{
	SKIP_WITHOUT_CGROUP();
	const Outcome run = check_after("ulimit -n 32", "--program /bin/true --copies 300 --seconds 1");
	EXPECT_EQ(run.exit_status, 1) << run.err;
	EXPECT_EQ(run.err, "");
}

bool
running(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string pid_field, command, state;
	return stat >> pid_field >> command >> state && state != "Z" && state != "X";
}

/*
 * A wrapper that runs cpuspend without exec: killing the copy alone would
 * leave cpuspend running for its whole minute.
 */
TEST(CheckLimitProgram, InterruptStopsWhatAWrapperStarted)
{
	SKIP_WITHOUT_CGROUP();
	char dir_template[] = "/tmp/cpuspend-wrapper.XXXXXX";
	const std::string dir = mkdtemp(dir_template);
	const std::string wrapper = dir + "/wrapper", pids = dir + "/pids";
	std::ofstream(wrapper) << "#!/bin/sh\n\"" CPUSPEND_BINARY "\" -seconds \"$2\" &\n"
	    "echo $! >>\"" << pids << "\"\nwait\n";
	chmod(wrapper.c_str(), 0755);

	Launch launch;
	launch.program = checker;
	Child child({"--program", wrapper, "--copies", "2", "--seconds", "60"}, launch);
	std::vector<pid_t> started;
	for (int i = 0; i < 1000 && started.size() < 2; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		started.clear();
		std::ifstream in(pids);
		for (pid_t pid; in >> pid;)
			started.push_back(pid);
	}
	ASSERT_EQ(started.size(), 2U) << "the wrapper did not start cpuspend";
	kill(child.pid(), SIGINT);
	const Outcome run = child.wait();
	EXPECT_EQ(run.exit_status, 128 + SIGINT);
	EXPECT_NE(run.err.find("interrupted by signal 2; stopped 2 running copies"),
	    std::string::npos) << run.err;
	for (const pid_t pid : started) {
		for (int i = 0; i < 500 && running(pid); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_FALSE(running(pid)) << "cpuspend " << pid << " left running";
		if (running(pid))
			kill(pid, SIGKILL);
	}
	std::remove(pids.c_str());
	std::remove(wrapper.c_str());
	rmdir(dir.c_str());
}

/* The children of pid, once there are n of them, or fewer after ten seconds. */
std::vector<pid_t>
children(pid_t pid, std::size_t n)
{
	std::vector<pid_t> found;
	const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
	    "/children";
	for (int i = 0; i < 1000 && found.size() < n; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		found.clear();
		std::ifstream in(path);
		for (pid_t child; in >> child;)
			found.push_back(child);
	}
	return found;
}

/* Processor seconds the process has used so far, from /proc/PID/stat. */
double
cpu_so_far(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	std::istringstream fields(text.substr(text.rfind(')') + 2));
	std::string field;
	long long utime = 0, stime = 0;
	for (int i = 3; i <= 15 && fields >> field; i++) {
		if (i == 14)
			utime = std::stoll(field);
		if (i == 15)
			stime = std::stoll(field);
	}
	return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/*
 * Killed outright, by the OOM killer or timeout -s KILL, the checker can
 * stop nothing itself: its copies must die with it, not run on as
 * children of init.  Zombies, which init may be slow to reap, are dead.
 */
TEST(CheckLimitProgram, KilledOutrightLeavesNoCopyRunning)
{
	SKIP_WITHOUT_CGROUP();
	Launch launch;
	launch.program = checker;
	Child child({"--copies", "2", "--seconds", "60", "--program", CPUSPEND_BINARY}, launch);
	const std::vector<pid_t> copies = children(child.pid(), 2);
	ASSERT_EQ(copies.size(), 2U) << "the copies did not start";
	kill(child.pid(), SIGKILL);
	const Outcome run = child.wait();
	EXPECT_EQ(run.signal, SIGKILL);
	for (const pid_t pid : copies) {
		for (int i = 0; i < 500 && running(pid); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_FALSE(running(pid)) << "copy " << pid << " left running";
		if (running(pid))
			kill(pid, SIGKILL);
	}
}

/*
 * The parts of a slow run the "slow by" line of a report gives, by name,
 * and the whole under "slow by".
 */
std::map<std::string, double>
split_of(const std::string &out)
{
	std::map<std::string, double> parts;
	const std::size_t line = out.find("\nslow by ");
	if (line == std::string::npos)
		return parts;
	std::istringstream list(out.substr(line, out.find('\n', line + 1) - line));
	std::string part;
	std::getline(list, part, ':');
	parts["slow by"] = std::atof(part.c_str() + std::strlen("\nslow by "));
	// Each part reads " NAME SECONDS s".
	while (std::getline(list, part, ',')) {
		const std::size_t number = part.rfind(' ', part.size() - 3);
		if (number != std::string::npos && number > 1)
			parts[part.substr(1, number - 1)] = std::atof(part.c_str() + number + 1);
	}
	return parts;
}

/*
 * A copy stopped for a known time was neither running nor waiting to
 * run: the split of the slow run must show about that time, and name it
 * where it is more than half the excess.  On a busy machine the copy may
 * wait longer for a CPU than it was stopped.
 */
TEST(CheckLimitProgram, AStoppedCopyIsNamedAsTheCause)
{
	SKIP_WITHOUT_CGROUP();
	Launch launch;
	launch.program = checker;
	Child child({"--seconds", "1", "--program", CPUSPEND_BINARY}, launch);
	const std::vector<pid_t> copies = children(child.pid(), 1);
	ASSERT_EQ(copies.size(), 1U) << "the copy did not start";
	while (cpu_so_far(copies[0]) < 0.1 && running(copies[0]))
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	const double from = monotonic_seconds();
	kill(copies[0], SIGSTOP);
	std::this_thread::sleep_for(std::chrono::milliseconds(2500));
	kill(copies[0], SIGCONT);
	const double stopped = monotonic_seconds() - from;
	const Outcome run = child.wait();
	EXPECT_EQ(run.exit_status, 1) << run.err;
	const std::map<std::string, double> split = split_of(run.out);
	ASSERT_EQ(split.count("stopped or blocked"), 1U) << run.out;
	const double blocked = split.at("stopped or blocked");
	EXPECT_GE(blocked, 0.9 * stopped) << run.out;
	EXPECT_LE(blocked, stopped + 0.5) << run.out;
	if (blocked > split.at("slow by") / 2) {
		EXPECT_NE(run.out.find("; the largest cause: stopped or blocked, "), std::string::npos)
		    << run.out;
	}
}

/*
 * A report that cannot be written, to a full disk or a closed standard
 * output, is a failure in one line, never a success; so for --help.
 */
TEST(CheckLimitProgram, AReportThatCannotBeWrittenExitsTwo)
{
	struct Case {
		const char *what, *program, *args;
		bool needs_cgroup;
	};
	const std::string limit = checker + " --program /bin/true --seconds 1";
	const std::string gather = "echo '{\"verdict\":\"ok\",\"limit_cpus\":1,\"ratio\":1}' | " +
	    checker + " --gather";
	const std::string monitor = CHECK_MONITOR_BINARY " --command 'echo 1' --interval 0 "
	    "--settle 0 --program /bin/true --seconds 1";
	const Case cases[] = {
	    {"the limit check", limit.c_str(), "", true},
	    {"its JSON", limit.c_str(), "--json", true},
	    {"its help", checker.c_str(), "--help", false},
	    {"the gathered reports", gather.c_str(), "", false},
	    {"the monitor check", monitor.c_str(), "--json", false},
	};
	for (const Case &c : cases) {
		if (c.needs_cgroup && !cgroup_visible())
			continue;
		for (const char *redirect : {">/dev/full", ">&-"}) {
			Launch launch;
			launch.program = "/bin/bash";
			const std::string line = std::string(c.program) + " " + c.args + " " + redirect;
			const Outcome run = Child({"-c", line}, launch).wait();
			EXPECT_EQ(run.exit_status, 2) << line << ": " << run.err;
			EXPECT_NE(run.err.find(": cannot write to standard output"), std::string::npos)
			    << line << ": " << run.err;
			EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << line << ": "
			    << run.err;
		}
	}
}

/* Reports piped to --gather: the status, and the table's last line, whole. */
TEST(CheckLimitProgram, GatheredTableEndsEveryLine)
{
	struct Case {
		const char *what, *reports, *expected;
		int status;
		const char *last_line, *err;
	};
	const char *held = R"({"origin":{"node":"n1"},"limit_cpus":1,"capacity":1,"ratio":1,"verdict":"ok"})";
	const char *slow = R"({"origin":{"node":"n2"},"limit_cpus":1,"capacity":1,"ratio":2,)"
	    R"("verdict":"slower-not-throttled"})";
	const std::string both = std::string(held) + "\n" + slow + "\n";
	const std::string starved = std::string(held) + "\n" +
	    R"({"origin":{"node":"n3"},"limit_cpus":2,"capacity":1,"ratio":4,)"
	    R"("verdict":"request-not-held"})" "\n";
	const Case cases[] = {
	    {"every node held", held, "1", 0, "1 report of 1 expected: 1 ok\n", ""},
	    {"one node slow", both.c_str(), "2", 1, "the limit did not hold on n2\n", ""},
	    {"one node slow and one missing", both.c_str(), "3", 2,
	        "the limit did not hold on n2\n", "2 of 3 reports expected"},
	    {"one node's request not held", starved.c_str(), "2", 1,
	        "the limit did not hold on n3\n", ""},
	};
	for (const Case &c : cases) {
		Launch launch;
		launch.program = "/bin/bash";
		const Outcome run = Child({"-c", "printf '%s\\n' \"$1\" | \"$2\" --gather --reports \"$3\"",
		    "bash", c.reports, checker, c.expected}, launch).wait();
		EXPECT_EQ(run.exit_status, c.status) << c.what << ": " << run.err;
		const std::string &out = run.out;
		EXPECT_GE(out.size(), std::string(c.last_line).size()) << c.what;
		EXPECT_EQ(out.substr(out.size() - std::min(out.size(), std::string(c.last_line).size())),
		    c.last_line) << c.what << ":\n" << out;
		EXPECT_NE(run.err.find(c.err), std::string::npos) << c.what << ": " << run.err;
	}
}


/* Both checkers, on a run that needs nothing but /bin/true. */
const std::string limit_run = checker + " --program /bin/true --seconds 1";
const std::string monitor_run = CHECK_MONITOR_BINARY " --command 'echo 1' --interval 0 "
    "--settle 0 --program /bin/true --seconds 1";

Outcome
shell(const std::string &line)
{
	Launch launch;
	launch.program = "/bin/bash";
	return Child({"-c", line}, launch).wait();
}

/*
 * The default tolerances, as run: a copy 20 % late is slower for the limit
 * checker's 10 %, and a monitor that sees 10 % less is under for the monitor
 * checker's 5 %.  The monitor here is the checker's own counter of its
 * reaped children, scaled by 0.9.
 */
TEST(CheckLimitProgram, TheDefaultTolerancesTellTwentyAndTenPercent)
{
	SKIP_WITHOUT_CGROUP();
	const Outcome late = shell("w=$(mktemp) && printf '#!/bin/sh\\n\"%s\" -seconds \"$2\" && "
	    "exec sleep 0.2\\n' " CPUSPEND_BINARY " >\"$w\" && chmod +x \"$w\" && "
	    "{ " + checker + " --seconds 1 --program \"$w\"; s=$?; rm -f \"$w\"; exit $s; }");
	EXPECT_EQ(late.exit_status, 1) << late.out << late.err;
	EXPECT_NE(late.out.find("verdict       slower-not-throttled: "), std::string::npos) << late.out;
	const Outcome short_seen = shell(CHECK_MONITOR_BINARY " --interval 0 --settle 0 --seconds 1 "
	    "--command 'awk \"{ printf \\\"%.3f\\\\n\\\", (\\$14 + \\$15 + \\$16 + \\$17) * 0.9 / 100 }\" "
	    "/proc/$PPID/stat'");
	EXPECT_EQ(short_seen.exit_status, 1) << short_seen.out << short_seen.err;
	EXPECT_NE(short_seen.out.find("verdict       under: "), std::string::npos) << short_seen.out;
}

/*
 * The checkers are one program, run by the name it is called as: by its own
 * name, or any other, it says which it answers to and does nothing.
 */
TEST(CheckLimitProgram, OneProgramAnswersToTheCheckersNames)
{
	const std::string dir = checker.substr(0, checker.rfind('/'));
	const Outcome own = shell(dir + "/cpuspend-check --help");
	EXPECT_EQ(own.exit_status, 2);
	EXPECT_EQ(own.out, "");
	EXPECT_EQ(own.err, "cpuspend-check: run as cpuspend-check-limit or cpuspend-check-monitor, "
	    "not cpuspend-check\n");
	const Outcome other = shell("d=$(mktemp -d) && ln -s " + dir + "/cpuspend-check \"$d/check\" && "
	    "{ \"$d/check\" --version; s=$?; rm -r \"$d\"; exit $s; }");
	EXPECT_EQ(other.exit_status, 2);
	EXPECT_NE(other.err.find(", not check\n"), std::string::npos) << other.err;
	for (const char *name : {"cpuspend-check-limit", "cpuspend-check-monitor"}) {
		const Outcome run = shell(dir + "/" + name + " --version");
		EXPECT_EQ(run.exit_status, 0) << name;
		EXPECT_EQ(run.out, std::string(name) + " " CPUSPEND_VERSION_UNDER_TEST "\n");
	}
}

/* Where the metrics cannot go, the report is still out, and one line says why not. */
TEST(CheckLimitProgram, MetricsThatCannotGoOutExitTwoAfterTheReport)
{
	SKIP_WITHOUT_CGROUP();
	const struct {
		const char *where, *said;
	} places[] = {
	    {"--textfile /nonexistent/cpuspend.prom", ": cannot write /nonexistent/cpuspend.prom: "},
	    {"--push http://127.0.0.1:1", ": cannot push to http://127.0.0.1:1/metrics/job/"},
	};
	for (const std::string &run_line : {limit_run, monitor_run}) {
		for (const auto &p : places) {
			const std::string line = run_line + " " + p.where;
			const Outcome run = shell(line);
			EXPECT_EQ(run.exit_status, 2) << line << ": " << run.err;
			EXPECT_NE(run.out.find("\nverdict       "), std::string::npos) << line << ": " << run.out;
			EXPECT_NE(run.err.find(p.said), std::string::npos) << line << ": " << run.err;
			EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << line << ": "
			    << run.err;
		}
	}
}

/* A credential file for the push that cannot be read ends the check before the copies run. */
TEST(CheckLimitProgram, UnreadablePushCredentialsEndTheCheckFirst)
{
	for (const std::string &run_line : {limit_run, monitor_run}) {
		const std::string line = run_line + " --push https://127.0.0.1:1 "
		    "--bearer-token-file /nonexistent/token";
		const Outcome run = shell(line);
		EXPECT_EQ(run.exit_status, 2) << line;
		EXPECT_EQ(run.out, "") << line;
		EXPECT_NE(run.err.find("/nonexistent/token"), std::string::npos) << line << ": " << run.err;
		EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << line << ": " << run.err;
	}
}

/* A check that cannot be made still says so in its textfile, so that an alert fires. */
TEST(CheckLimitProgram, ACheckThatCannotRunStillWritesItsMetrics)
{
	char dir[] = "/tmp/cpuspend-cannot.XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string path = std::string(dir) + "/check.prom";
	const struct {
		std::string line;
		const char *metric;
		bool needs_cgroup;
	} cases[] = {
	    {checker + " --program /nonexistent", "cpuspend_limit_check", false},
	    {checker + " --program /bin/false --seconds 1", "cpuspend_limit_check", true},
	    {CHECK_MONITOR_BINARY " --command false --program /bin/true --seconds 1",
	        "cpuspend_monitor_check", false},
	};
	for (const auto &c : cases) {
		if (c.needs_cgroup && !cgroup_visible())
			continue;
		unlink(path.c_str());
		const std::string line = c.line + " --metrics --textfile " + path;
		const Outcome run = shell(line);
		EXPECT_EQ(run.exit_status, 2) << line << ": " << run.err;
		EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << line << ": " << run.err;
		const std::string page = file_contents(path);
		EXPECT_EQ(page, run.out) << line;
		const std::string metric = c.metric;
		EXPECT_NE(page.find("\n" + metric + "_ok{node=\""), std::string::npos) << page;
		EXPECT_NE(page.find("} 0\n# HELP " + metric + "_verdict"), std::string::npos) << page;
		EXPECT_NE(page.find(",verdict=\"cannot-check\"} 1\n"), std::string::npos) << page;
		EXPECT_NE(page.find("\n" + metric + "_last_run_timestamp_seconds{"), std::string::npos)
		    << page;
	}
	unlink(path.c_str());
	rmdir(dir);
}

/*
 * On a terminal the copies' progress is one line rewritten in place and
 * erased at the end; anywhere else nothing is added.
 */
TEST(CheckLimitProgram, ProgressOnATerminalOnly)
{
	SKIP_WITHOUT_CGROUP();
	if (shell("command -v script").exit_status != 0)
		GTEST_SKIP() << "no script(1) for a pseudo-terminal";
	/* A build root may have no /dev/pts, where no pseudo-terminal can be opened. */
	if (shell("script -qec true /dev/null").exit_status != 0)
		GTEST_SKIP() << "script(1) cannot open a pseudo-terminal here";
	/* However busy the machine, the check passes: its progress is what is tested. */
	const std::string check = checker + " --program " CPUSPEND_BINARY " --seconds 2 --tolerance 1000";
	const Outcome shown = shell("script -qefc '" + check + " >/dev/null' /dev/null");
	EXPECT_EQ(shown.exit_status, 0) << shown.err;
	EXPECT_EQ(shown.out.rfind("\rcpuspend-check-limit: 1 of 1 copy running, 0 s of 2 s expected",
	    0), 0U) << shown.out;
	EXPECT_NE(shown.out.find(", 1 s of 2 s expected"), std::string::npos) << shown.out;
	const std::string erased = "\r\033[K";
	ASSERT_GE(shown.out.size(), erased.size());
	EXPECT_EQ(shown.out.substr(shown.out.size() - erased.size()), erased) << shown.out;
	const Outcome plain = shell(check + " 2>&1 >/dev/null");
	EXPECT_EQ(plain.exit_status, 0);
	EXPECT_EQ(plain.out, "");
}
}
