// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_COMMON_CLI_H
#define CPUSPEND_COMMON_CLI_H

/*
 * The command line the checkers share: the options that run the copies,
 * usage errors with status 2, one line on standard error when a check
 * cannot be made, one way out, and where the cpuspend to run is.
 */

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <getopt.h>

#include "copies.h"
#include "http.h"
#include "origin.h"

struct Cli {
	const char *name;
	const char *version;
	void (*usage)(std::FILE *out);
};

/* The report as metrics: instead of the table, into a textfile, to a Pushgateway. */
struct MetricsOptions {
	bool print = false;
	std::string textfile;
	std::string push; /* as given */
	HttpUrl gateway;  /* as parsed */
};

inline bool
metrics_wanted(const MetricsOptions &m)
{
	return m.print || !m.textfile.empty() || !m.push.empty();
}

struct CopyOptions {
	static constexpr int default_seconds = 5;
	int copies = 1;
	bool copies_given = false;
	int seconds = default_seconds;
	double tolerance = 0; /* percent */
	std::string program;
	bool json = false;
	MetricsOptions metrics;
	HttpClient http; /* for a monitor, and the Pushgateway */
};

/* The values getopt_long returns for the shared options; a checker's own follow. */
enum SharedOption {
	option_copies = 1,
	option_seconds,
	option_tolerance,
	option_program,
	option_json,
	option_help,
	option_version,
	option_metrics,
	option_textfile,
	option_push,
	option_ca_file,
	option_bearer_token_file,
	option_basic_auth_file,
	option_timeout,
	option_own,
};

/*
 * What ends a check before its report: a usage error, a check that cannot
 * be made, a signal, or --help and --version.  The library throws it where
 * the trouble is found; checker_main alone prints its line and exits.
 */
struct Stop {
	enum Kind { usage, cannot_check, signal, help, version };
	Kind kind;
	std::string why; /* the line after the program's name; empty for none */
	int status = 2;
};

/*
 * Where a check that cannot be made says so, once its options are read:
 * copied, as it outlives the check that set it.
 */
struct CannotCheck {
	std::optional<CopyOptions> run;
	Origin origin;
	std::function<std::string(const Origin &)> metrics;
};

/*
 * The one way in and out of a checker.  Descriptors 0 to 2 that are closed
 * are held open on /dev/null, so that no file the check opens takes one's
 * place; check runs; what stopped it early is said in one line, and its
 * metrics published where the options send them; and at exit a report that
 * could not be written out ends the check with status 2 and one line,
 * whatever it would have exited with.
 */
int checker_main(const Cli &cli, int argc, char *argv[],
    int (*check)(int argc, char *argv[], CannotCheck &cannot));

/* The shared options and then own, ended as getopt_long wants. */
std::vector<option> options_with(const std::vector<option> &own);
/* Takes a shared option, or returns false for one of the checker's own. */
bool shared_option(int c, CopyOptions &o);
/*
 * After getopt_long: no operands are taken, and the shared options that
 * exclude each other were not both given.
 */
void no_operands(int argc, char *argv[]);
void check_shared_options(const CopyOptions &o);

/* A usage error: why, if anything, then the usage, and status 2. */
[[noreturn]] void usage_error(const std::string &why = "");
[[noreturn]] void invalid_value(const char *option, const char *value);
/* One line on standard error and status 2: the check could not be made. */
[[noreturn]] void cannot_check(const std::string &why);
int whole_number(const char *option, const char *text, int low, int high);
double decimal_number(const char *option, const char *text, double low, double high);

/*
 * The cpuspend to run: the one given, as the shell finds it, or else the one
 * installed beside this program, or else the one on PATH.
 */
std::string resolve_program(const std::string &given);

/* Ends a check that a signal stopped, with 128 plus the signal, as a shell would. */
[[noreturn]] void interrupted(int sig, const std::string &detail = "");
/* Ends a check whose copies did not all finish, as its status says. */
[[noreturn]] void copies_stopped(const RunEnd &end, const std::vector<Copy> &copies);

#endif
