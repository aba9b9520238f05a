// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_CHECK_LIMIT_GATHER_H
#define CPUSPEND_CHECK_LIMIT_GATHER_H

/*
 * Where a report was made, and many reports gathered into one answer: one
 * JSON report a line, as srun or kubectl logs print them, among other lines
 * that are counted and left.
 */

#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "origin.h"

namespace check_limit {

struct Gathered {
	Origin origin;
	double limit_cpus = -1;
	double capacity = -1;
	double ratio = -1;
	std::string verdict, message;
};

/* A line that was not taken, by its number, and why. */
struct Passed {
	long line = 0;
	std::string why;
};

struct Gathering {
	std::deque<Gathered> reports; /* one an origin, none moved as more come */
	int other_lines = 0;           /* lines that were not a report */
	/*
	 * Reports that could not be read whole, or whose origin had reported
	 * already: each named, and none counted.  A report lost so makes the
	 * gathering incomplete.
	 */
	std::vector<Passed> broken, duplicates;
};

/* A report line is no longer than this, in bytes; past it, it is broken. */
constexpr std::size_t report_line_max = std::size_t{1024} * 1024;

/* The reports in text; a line's report may follow a prefix such as kubectl's. */
Gathering gather(const std::string &input);
/* The same, read from a stream; no line is held past report_line_max. */
Gathering gather(std::FILE *in);

/* A row's name: the node, with the task or the pod where there is one. */
std::string row_name(const Gathered &g);
/* Whether the report's verdict is one that says the limit held. */
bool held(const Gathered &g);

} // namespace check_limit

#endif
