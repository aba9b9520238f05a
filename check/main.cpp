// SPDX-License-Identifier: ISC
/*
 * cpuspend-check: both checkers in one program, which runs the one it is
 * called as.  They share OpenSSL, the HTTP client and common/, which one
 * program holds once: installed as links to it, they cost half the space
 * of two programs, in an image the more so.
 */

#include <cstdio>
#include <cstring>

#include "check_limit.h"
#include "check_monitor.h"

static constexpr char own_name[] = "cpuspend-check";

struct Program {
	const char *name;
	int (*main)(int argc, char *argv[]);
};

static constexpr Program programs[] = {
    {"cpuspend-check-limit", check_limit_main},
    {"cpuspend-check-monitor", check_monitor_main},
};

int
main(int argc, char *argv[])
{
	const char *called = argc > 0 && argv[0] != nullptr ? argv[0] : own_name;
	const char *slash = std::strrchr(called, '/');
	if (slash != nullptr)
		called = slash + 1;
	for (const Program &p : programs) {
		if (std::strcmp(called, p.name) == 0)
			return p.main(argc, argv);
	}
	std::fprintf(stderr, "%s: run as cpuspend-check-limit or cpuspend-check-monitor, not %s\n",
	    own_name, called);
	return 2;
}
