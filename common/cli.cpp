// SPDX-License-Identifier: ISC
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "publish.h"

static constexpr int most_copies = 4096;
static constexpr double most_tolerance = 1000; /* percent */
/* The status a shell gives for a signal: its number past this. */
static constexpr int signal_status = 128;

static constexpr double least_timeout = 0.001;
static constexpr double most_timeout = 86400;

// Set by guard_standard_streams before close_stdout is registered, so that the exit handler can
// name the program.
static const char *exit_name = "";

/*
 * As coreutils' close_stdout: a failure to flush, an error met earlier, or
 * one in closing is a lost report.  A close that finds the descriptor
 * closed is none when nothing was to be written.
 */
static void
close_stdout()
{
	// error stays 0 when ferror reports an earlier failure, whose errno is gone, so the message
	// then gives no reason.
	int error = 0;
	bool failed = false;
	if (std::fflush(stdout) != 0) {
		error = errno;
		failed = true;
	} else if (std::ferror(stdout) != 0) {
		failed = true;
	}
	if (std::fclose(stdout) != 0 && !failed && errno != EBADF) {
		error = errno;
		failed = true;
	}
	if (!failed)
		return;
	if (error != 0)
		std::fprintf(stderr, "%s: cannot write to standard output: %s\n", exit_name,
		    std::strerror(error));
	else
		std::fprintf(stderr, "%s: cannot write to standard output\n", exit_name);
	// _exit rather than exit, since this runs as an atexit handler and calling exit there again is
	// undefined; status 2 replaces whatever the check exited with.
	_exit(2);
}

// Fills each closed descriptor from 0 to 2 with /dev/null before the check opens any file: fcntl
// fails with EBADF only on a closed descriptor, and open takes the lowest free one, so with the
// lower ones already open it lands on fd itself; one that lands elsewhere is closed again.
static void
guard_standard_streams(const Cli &cli)
{
	/* Standard output read-only: whatever is written to it fails, as on the closed descriptor. */
	const int modes[] = {O_RDONLY, O_RDONLY, O_WRONLY};
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		const int opened = open("/dev/null", modes[fd]);
		if (opened >= 0 && opened != fd)
			close(opened);
	}
	exit_name = cli.name;
	// Registered only after exit_name is set, so a failed report always carries the program's
	// name.
	std::atexit(close_stdout);
}

// Shared options come first and the checker's own after, then the all-zero entry that getopt_long
// needs as its end.
std::vector<option>
options_with(const std::vector<option> &own)
{
	std::vector<option> all = {
	    {"copies", required_argument, nullptr, option_copies},
	    {"seconds", required_argument, nullptr, option_seconds},
	    {"tolerance", required_argument, nullptr, option_tolerance},
	    {"program", required_argument, nullptr, option_program},
	    {"json", no_argument, nullptr, option_json},
	    {"help", no_argument, nullptr, option_help},
	    {"version", no_argument, nullptr, option_version},
	    {"metrics", no_argument, nullptr, option_metrics},
	    {"textfile", required_argument, nullptr, option_textfile},
	    {"push", required_argument, nullptr, option_push},
	    {"ca-file", required_argument, nullptr, option_ca_file},
	    {"bearer-token-file", required_argument, nullptr, option_bearer_token_file},
	    {"basic-auth-file", required_argument, nullptr, option_basic_auth_file},
	    {"timeout", required_argument, nullptr, option_timeout},
	};
	all.insert(all.end(), own.begin(), own.end());
	all.push_back({nullptr, 0, nullptr, 0});
	return all;
}

/* The options of the metrics and of HTTP. */
static bool
output_option(int c, CopyOptions &o)
{
	std::string why;
	switch (c) {
	case option_metrics:
		o.metrics.print = true;
		return true;
	case option_textfile:
		// An empty --textfile is rejected here rather than later, when the file would be written.
		if (*optarg == '\0')
			invalid_value("--textfile", optarg);
		o.metrics.textfile = optarg;
		return true;
	case option_push:
		// parse_url fills gateway and why; the error shows the URL as url_shown gives it, not
		// optarg itself.
		if (!parse_url(optarg, &o.metrics.gateway, &why))
			usage_error("--push " + url_shown(optarg) + ": " + why);
		o.metrics.push = optarg;
		return true;
	case option_ca_file:
		o.http.ca_file = optarg;
		return true;
	case option_bearer_token_file:
		o.http.bearer_token_file = optarg;
		return true;
	case option_basic_auth_file:
		o.http.basic_auth_file = optarg;
		return true;
	case option_timeout:
		o.http.timeout = decimal_number("--timeout", optarg, least_timeout, most_timeout);
		return true;
	default:
		return false;
	}
}

bool
shared_option(int c, CopyOptions &o)
{
	// The metrics and HTTP options are tried first; only when none matches are the run's options
	// tried.
	if (output_option(c, o))
		return true;
	switch (c) {
	case option_copies:
		// copies_given tells an explicit --copies 1 from the default of 1.
		o.copies = whole_number("--copies", optarg, 1, most_copies);
		o.copies_given = true;
		return true;
	case option_seconds:
		o.seconds = whole_number("--seconds", optarg, 1, INT_MAX);
		return true;
	case option_tolerance:
		o.tolerance = decimal_number("--tolerance", optarg, 0, most_tolerance);
		return true;
	case option_program:
		o.program = optarg;
		return true;
	case option_json:
		o.json = true;
		return true;
	case option_help:
		// --help and --version end the check with status 0, through checker_main, which prints the
		// usage or the version line.
		throw Stop{Stop::help, "", 0};
	case option_version:
		throw Stop{Stop::version, "", 0};
	default:
		return false;
	}
}

void
no_operands(int argc, char *argv[])
{
	// After getopt_long, optind indexes the first argument it did not take, so anything left is an
	// operand; only the first one is named.
	if (optind < argc)
		usage_error(std::string("unexpected argument '") + argv[optind] + "'");
}

void
check_shared_options(const CopyOptions &o)
{
	const char *conflict = nullptr;
	// Only one conflict is reported: --json with --metrics is checked before the two credential
	// files.
	if (o.json && o.metrics.print)
		conflict = "give --json or --metrics, not both";
	else if (!o.http.bearer_token_file.empty() && !o.http.basic_auth_file.empty())
		conflict = "give --bearer-token-file or --basic-auth-file, not both";
	if (conflict != nullptr)
		usage_error(conflict);
	/* Credentials that cannot be read are found before a run, not after it. */
	const std::string unreadable = o.metrics.push.empty() ? "" : credentials_problem(o.http);
	if (!unreadable.empty())
		cannot_check(unreadable);
}

void
usage_error(const std::string &why)
{
	throw Stop{Stop::usage, why};
}

void
invalid_value(const char *option, const char *value)
{
	usage_error(std::string(option) + ": invalid value '" + value + "'");
}

void
cannot_check(const std::string &why)
{
	throw Stop{Stop::cannot_check, why};
}

int
whole_number(const char *option, const char *text, int low, int high)
{
	char *end = nullptr;
	errno = 0;
	// errno is cleared because strtol sets it only on overflow; "12x" leaves end at 'x' and ""
	// leaves end at text, so both are invalid. The range test runs on the long before the cast, so
	// the int cast cannot overflow.
	const long value = std::strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
		invalid_value(option, text);
	return static_cast<int>(value);
}

double
decimal_number(const char *option, const char *text, double low, double high)
{
	char *end = nullptr;
	const double value = std::strtod(text, &end);
	// The negated range test also rejects "nan", since every comparison with NaN is false.
	if (end == text || *end != '\0' || !(value >= low && value <= high))
		invalid_value(option, text);
	return value;
}

static bool
executable(const std::string &path)
{
	struct stat st {};
	// A directory with its execute bit set fails S_ISREG, so it is never taken as a program.
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
	    access(path.c_str(), X_OK) == 0;
}

/* A command as the shell finds it: on PATH, unless its name holds a slash. */
static std::string
find_program(const std::string &command)
{
	if (command.find('/') != std::string::npos)
		return executable(command) ? command : "";
	const char *path = std::getenv("PATH");
	// With PATH unset, a fixed list of directories is searched instead.
	const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
	std::size_t start = 0;
	for (;;) {
		// find gives npos past the last colon, so min makes end the string's size. An empty entry
		// means the current directory: with PATH ":/bin" the first candidate is "./command".
		const std::size_t end = std::min(dirs.find(':', start), dirs.size());
		const std::string dir = dirs.substr(start, end - start);
		std::string candidate = (dir.empty() ? "." : dir) + "/" + command;
		if (executable(candidate))
			return candidate;
		if (end == dirs.size())
			return "";
		start = end + 1;
	}
}

std::string
resolve_program(const std::string &given)
{
	if (!given.empty()) {
		std::string found = find_program(given);
		if (found.empty())
			cannot_check(given + ": not found, or not an executable file");
		return found;
	}
	char self[PATH_MAX];
	const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n > 0) {
		std::string beside(self, static_cast<std::size_t>(n));
		// Keeps the directory with its slash: "/usr/bin/checker" gives "/usr/bin/cpuspend". With
		// no slash, rfind's npos plus 1 wraps to 0, giving plain "cpuspend".
		beside = beside.substr(0, beside.rfind('/') + 1) + "cpuspend";
		if (executable(beside))
			return beside;
	}
	std::string found = find_program("cpuspend");
	if (found.empty())
		cannot_check("cpuspend not found beside this program or on PATH");
	return found;
}

void
interrupted(int sig, const std::string &detail)
{
	// The status is 128 plus the signal, so SIGINT (2) exits with 130.
	throw Stop{Stop::signal, "interrupted by signal " + std::to_string(sig) +
	    (detail.empty() ? "" : "; " + detail), signal_status + sig};
}

void
copies_stopped(const RunEnd &end, const std::vector<Copy> &copies)
{
	// cannot_start and interrupted are handled first, since end.copy is only an index into copies
	// when a copy failed.
	if (end.how == RunEnd::cannot_start)
		cannot_check(std::string("cannot start a copy: ") + std::strerror(end.error));
	if (end.how == RunEnd::interrupted)
		interrupted(end.signal, "stopped " + std::to_string(end.stopped) + " running " +
		    (end.stopped == 1 ? "copy" : "copies"));
	const Copy &copy = copies[end.copy];
	const std::string what = WIFSIGNALED(copy.status) ?
	    "was killed by signal " + std::to_string(WTERMSIG(copy.status)) :
	    "exited with status " + std::to_string(WEXITSTATUS(copy.status));
	// Copies are numbered from 1 for the reader, while end.copy counts from 0.
	cannot_check("copy " + std::to_string(end.copy + 1) + " (pid " +
	    std::to_string(copy.pid) + ") " + what +
	    (end.first_error.empty() ? "" : ": " + end.first_error));
}

/* The line, the usage or the version, and the metrics of a check stopped early. */
static int
stopped(const Cli &cli, const Stop &stop, const CannotCheck &cannot)
{
	// Help goes to standard output; after a usage error the usage goes to standard error, below
	// the why line.
	if (stop.kind == Stop::help)
		cli.usage(stdout);
	if (stop.kind == Stop::version)
		std::printf("%s %s\n", cli.name, cli.version);
	if (!stop.why.empty())
		std::fprintf(stderr, "%s: %s\n", cli.name, stop.why.c_str());
	if (stop.kind == Stop::usage)
		cli.usage(stderr);
	/* A check that could not be made still says so where its metrics go. */
	if (stop.kind == Stop::cannot_check && cannot.run &&
	    metrics_wanted(cannot.run->metrics))
		publish_metrics(cli, *cannot.run, cannot.origin, cannot.metrics(cannot.origin));
	return stop.status;
}

int
checker_main(const Cli &cli, int argc, char *argv[],
    int (*check)(int argc, char *argv[], CannotCheck &cannot))
{
	// Runs before the check, so that no file it opens can take descriptor 0, 1 or 2.
	guard_standard_streams(cli);
	/* Ignored, the kernel would reap the copies itself and leave nothing to wait for. */
	signal(SIGCHLD, SIG_DFL);
	CannotCheck cannot;
	// Every Stop thrown while the check runs ends here; any other exception passes through.
	try {
		return check(argc, argv, cannot);
	} catch (const Stop &stop) {
		return stopped(cli, stop, cannot);
	}
}
