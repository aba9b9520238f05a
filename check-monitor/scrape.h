// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_CHECK_MONITOR_SCRAPE_H
#define CPUSPEND_CHECK_MONITOR_SCRAPE_H

/*
 * An exporter read directly: its page in the Prometheus text format
 * (0.0.4, or OpenMetrics' text), and the sum of the samples that a PromQL
 * vector selector matches.
 */

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics.h"

namespace re2 {
class RE2;
}

namespace check_monitor {

/*
 * Past these, in bytes, a selector or a page is refused, whatever it would
 * have matched: a check's time and memory stay bounded by its input.
 */
constexpr std::size_t pattern_max = std::size_t{16} * 1024;
constexpr std::size_t label_value_max = std::size_t{64} * 1024;
constexpr std::size_t line_max = std::size_t{1024} * 1024;

/* =~ and !~ take RE2's syntax, as Prometheus does, anchored at both ends. */
struct Matcher {
	enum Op { equal, not_equal, matches, not_matches } op = equal;
	std::string label, value;
	std::shared_ptr<re2::RE2> pattern; /* for matches and not_matches */
};

/* A metric name, {label op "value", ...}, or both; __name__ is the name. */
struct Selector {
	std::vector<Matcher> matchers;
};

/* A vector selector and nothing past it, or false with why. */
bool parse_selector(const std::string &text, Selector *out, std::string *why);

struct Sample {
	std::string name;
	Labels labels;
	double value = 0;
};

/* One line of a page: a sample (true), nothing to take (true, name empty), or false with why. */
bool parse_sample_line(const std::string &line, Sample *out, std::string *why);

bool selects(const Selector &s, const Sample &sample);

struct PageSum {
	bool ok = false;     /* false: the page is not in the format, and error says why */
	std::string error;
	int samples = 0;     /* matched */
	double value = 0;
};

PageSum sum_selected(const std::string &page, const Selector &s);

} // namespace check_monitor

#endif
