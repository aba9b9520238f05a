// SPDX-License-Identifier: ISC
#include "gather.h"

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

static std::string
text(const Json &j, const char *key)
{
	return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

static double
number(const Json &j, const char *key)
{
	return j.contains(key) && j[key].is_number() ? j[key].get<double>() : -1;
}

/* A check's report: an object with a verdict, the limit and the ratio. */
static bool
report(const Json &j, Gathered *g)
{
	if (!j.is_object() || text(j, "verdict").empty() || !j.contains("limit_cpus") ||
	    !j.contains("ratio"))
		return false;
	if (j.contains("origin") && j["origin"].is_object()) {
		const Json &o = j["origin"];
		g->origin.node = text(o, "node");
		g->origin.node_from = text(o, "node_from");
		g->origin.job = text(o, "job");
		g->origin.task = text(o, "task");
		g->origin.pod = text(o, "pod");
	}
	g->limit_cpus = number(j, "limit_cpus");
	g->capacity = number(j, "capacity");
	g->ratio = number(j, "ratio");
	g->verdict = text(j, "verdict");
	g->message = text(j, "message");
	return true;
}

static bool
same_origin(const Origin &a, const Origin &b)
{
	return a.node == b.node && a.job == b.job && a.task == b.task && a.pod == b.pod;
}

/*
 * A second report from one origin is a log read twice, or two checks that
 * cannot be told apart: it counts once, and a failure is kept over a pass.
 */
static void
add_report(Gathering &all, const Gathered &g, long number)
{
	for (Gathered &earlier : all.reports) {
		if (!same_origin(earlier.origin, g.origin))
			continue;
		all.duplicates.push_back({number, "a second report from " + row_name(g) + ", not counted"});
		if (earlier.verdict == "ok" && g.verdict != "ok")
			earlier = g;
		return;
	}
	all.reports.push_back(g);
}

/*
 * One line.  A line that begins a report, as the checker writes one, but is
 * not one whole was cut short; any other line is left.
 */
static void
add_line(Gathering &all, const std::string &line, long number, bool whole)
{
	if (!whole) {
		all.broken.push_back({number, "longer than " + std::to_string(report_line_max) + " bytes"});
		return;
	}
	if (line.find_first_not_of(" \t\r") == std::string::npos)
		return;
	const std::size_t brace = line.find('{');
	const bool begun = brace != std::string::npos &&
	    (line.compare(brace, sizeof "{\"version\"" - 1, "{\"version\"") == 0 ||
	    line.find("\"verdict\"", brace) != std::string::npos);
	const Json j = brace == std::string::npos ? Json() :
	    Json::parse(line.begin() + static_cast<long>(brace), line.end(), nullptr, false);
	Gathered g;
	if (!j.is_discarded() && report(j, &g))
		add_report(all, g, number);
	else if (begun && j.is_discarded())
		all.broken.push_back({number, "not a whole report"});
	else
		all.other_lines++;
}

Gathering
gather(std::FILE *in)
{
	Gathering all;
	std::string line;
	long number = 0;
	bool whole = true;
	int c = 0;
	while ((c = std::getc(in)) != EOF) {
		if (c != '\n') {
			if (line.size() < report_line_max)
				line += static_cast<char>(c);
			else
				whole = false;
			continue;
		}
		add_line(all, whole ? line : "", ++number, whole);
		line.clear();
		whole = true;
	}
	if (!line.empty() || !whole)
		add_line(all, whole ? line : "", ++number, whole);
	return all;
}

Gathering
gather(const std::string &input)
{
	if (input.empty())
		return {};
	/* Read only, whatever the mode's type says. */
	std::FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
	if (in == nullptr)
		return {};
	Gathering all = gather(in);
	std::fclose(in);
	return all;
}

std::string
row_name(const Gathered &g)
{
	std::string name = g.origin.node.empty() ? "(unnamed)" : g.origin.node;
	if (!g.origin.pod.empty())
		name += " pod " + g.origin.pod;
	else if (!g.origin.task.empty())
		name += " task " + g.origin.task;
	return name;
}
