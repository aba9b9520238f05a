// SPDX-License-Identifier: ISC
#include "copies.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json.h"
#include "known.h"
#include "process.h"
#include "progress.h"

static constexpr std::size_t error_line_max = 512;
static constexpr std::size_t schedstat_max = 128;
static constexpr double nanoseconds = 1e9;

Json
runs_json(const std::vector<Copy> &copies)
{
	Json runs = Json::array();
	for (const Copy &c : copies) {
		runs.push_back({{"pid", c.pid}, {"cpu_seconds", c.cpu},
		    {"wall_seconds", c.ended - c.started},
		    {"run_queue_seconds", number_or_null(c.waited)}});
	}
	return runs;
}

sigset_t
watched_signals()
{
	sigset_t set;
	sigemptyset(&set);
	for (const int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
		sigaddset(&set, sig);
	return set;
}

CopyTimes
copy_times(const std::vector<Copy> &copies)
{
	CopyTimes t;
	if (copies.empty())
		return t;
	double first = copies.front().started;
	double last = 0;
	std::optional<double> waited = 0;
	double blocked = 0;
	for (const Copy &copy : copies) {
		first = std::min(first, copy.started);
		last = std::max(last, copy.ended);
		t.cpu += copy.cpu;
		if (!copy.waited)
			waited.reset();
		else if (waited)
			*waited += *copy.waited;
		/* A copy's wall-clock time is its running, its waiting to run, and the rest. */
		blocked = std::max(blocked, copy.ended - copy.started - copy.cpu - copy.waited.value_or(0));
	}
	t.wall = last - first;
	if (waited) {
		t.run_queue = *waited / static_cast<double>(copies.size());
		t.blocked = blocked;
	}
	return t;
}

/*
 * Seconds the process waited on a run queue, the second figure of
 * /proc/PID/schedstat, which a zombie still has.
 */
static double
run_queue_seconds(pid_t pid)
{
	const std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
	char text[schedstat_max] = "";
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	const ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = '\0';
	char *end = nullptr;
	std::strtoull(text, &end, 10);
	const char *second = end;
	const unsigned long long ns = std::strtoull(second, &end, 10);
	return end == second ? -1 : static_cast<double>(ns) / nanoseconds;
}

/* Kills a copy's process group and reaps the copy, if it still runs. */
static bool
stop(Copy &copy)
{
	if (copy.pid <= 0 || copy.ended != 0)
		return false;
	kill(-copy.pid, SIGKILL);
	kill(copy.pid, SIGKILL);
	waitpid(copy.pid, nullptr, 0);
	copy.ended = monotonic_seconds();
	return true;
}

static int
stop_all(std::vector<Copy> &copies)
{
	int stopped = 0;
	for (Copy &copy : copies)
		stopped += stop(copy) ? 1 : 0;
	return stopped;
}

/* The first line in fd, cut short if long. */
static std::string
first_line(int fd)
{
	char buffer[error_line_max] = "";
	const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
	if (n <= 0)
		return "";
	buffer[n] = '\0';
	buffer[std::strcspn(buffer, "\n")] = '\0';
	return buffer;
}

/*
 * Takes a copy that has exited: its run-queue wait while /proc still has
 * it, then whatever it left in its group, then its status and rusage.
 * While the copy is a zombie its process id, and so its group's, cannot
 * be reused, so the kill reaches nothing else.
 */
static void
reap(Copy &copy)
{
	copy.waited = known(run_queue_seconds(copy.pid));
	kill(-copy.pid, SIGKILL);
	rusage usage{};
	wait4(copy.pid, &copy.status, 0, &usage);
	copy.ended = monotonic_seconds();
	copy.cpu = cpu_seconds(usage);
}

/* The signal that came first, or 0 after timeout seconds; a negative timeout waits for one. */
static int
next_signal(const sigset_t &watched, double timeout)
{
	return timeout < 0 ? sigwaitinfo(&watched, nullptr) : take_signal(watched, timeout);
}

/* Until the progress is due or the watcher asks, or -1: as long as it takes. */
static double
timeout(bool shown, const Watcher *watcher)
{
	const double due = shown ? Progress::period : -1;
	if (watcher == nullptr)
		return due;
	return due < 0 ? watcher->every() : std::min(due, watcher->every());
}

using ByPid = std::vector<std::pair<pid_t, std::size_t>>;

/* Each copy's index by its process id, sorted for the search. */
static ByPid
by_pid_of(const std::vector<Copy> &copies)
{
	ByPid by_pid;
	for (std::size_t i = 0; i < copies.size(); i++)
		by_pid.emplace_back(copies[i].pid, i);
	std::sort(by_pid.begin(), by_pid.end());
	return by_pid;
}

/* The copies still running, and the one that failed. */
struct Count {
	std::size_t running;
	std::size_t failed;
};

/*
 * Takes every copy that has exited, since one SIGCHLD may stand for
 * several; false, with which in failed, when one failed.
 */
static bool
take_exited(std::vector<Copy> &copies, const ByPid &by_pid, Count &count)
{
	for (;;) {
		siginfo_t child{};
		if (waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) != 0 || child.si_pid == 0)
			return true;
		const auto at = std::lower_bound(by_pid.begin(), by_pid.end(),
		    std::make_pair(child.si_pid, std::size_t{0}));
		if (at == by_pid.end() || at->first != child.si_pid) {
			waitpid(child.si_pid, nullptr, 0);
			continue;
		}
		Copy &copy = copies[at->second];
		reap(copy);
		count.running--;
		if (!WIFEXITED(copy.status) || WEXITSTATUS(copy.status) != 0) {
			count.failed = at->second;
			return false;
		}
	}
}

/* Sleeps until every copy has ended, or one fails, or a signal stops the check. */
static RunEnd
wait_for(std::vector<Copy> &copies, int err_fd, Progress *progress, Watcher *watcher)
{
	const sigset_t watched = watched_signals();
	const ByPid by_pid = by_pid_of(copies);
	Count count{copies.size(), 0};
	RunEnd end;
	const double start = monotonic_seconds();
	const bool shown = progress != nullptr && progress->shown();
	double shown_at = -Progress::period;
	while (count.running > 0) {
		const double now = monotonic_seconds() - start;
		if (shown && now - shown_at >= Progress::period) {
			progress->copies(count.running, copies.size(), now);
			shown_at = now;
		}
		const int sig = next_signal(watched, timeout(shown, watcher));
		if (sig <= 0) {
			if (watcher != nullptr)
				watcher->watch(copies);
			continue;
		}
		if (sig != SIGCHLD) {
			end.how = RunEnd::interrupted;
			end.signal = sig;
			end.stopped = stop_all(copies);
			return end;
		}
		if (!take_exited(copies, by_pid, count)) {
			end.how = RunEnd::failed;
			end.copy = count.failed;
			end.stopped = stop_all(copies);
			end.first_error = first_line(err_fd);
			return end;
		}
	}
	return end;
}

/*
 * All copies share one standard error, a memory file read only when one
 * fails, so that the number of copies is not bounded by the open-files
 * limit.
 */
RunEnd
run_copies(const std::string &program, int seconds, const sigset_t &mask,
    std::vector<Copy> &copies, Progress *progress, Watcher *watcher)
{
	RunEnd end;
	const int err_fd = memfd_create("stderr", MFD_CLOEXEC);
	const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (err_fd < 0 || null_fd < 0) {
		end.how = RunEnd::cannot_start;
		end.error = errno;
		for (const int fd : {err_fd, null_fd})
			if (fd >= 0)
				close(fd);
		return end;
	}
	std::string path = program;
	std::string option = "-seconds";
	std::string duration = std::to_string(seconds);
	char *const argv[] = {path.data(), option.data(), duration.data(), nullptr};
	for (Copy &copy : copies) {
		copy.started = monotonic_seconds();
		copy.pid = spawn({path.c_str(), argv, environ, null_fd, null_fd, err_fd, &mask, true});
		if (copy.pid < 0) {
			end.how = RunEnd::cannot_start;
			end.error = errno;
			end.stopped = stop_all(copies);
			break;
		}
	}
	close(null_fd);
	if (end.how == RunEnd::done)
		end = wait_for(copies, err_fd, progress, watcher);
	close(err_fd);
	if (progress != nullptr)
		progress->erase();
	return end;
}
