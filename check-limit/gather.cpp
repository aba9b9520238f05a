// SPDX-License-Identifier: ISC
#include "gather.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "verdict.h"

namespace check_limit {

using Json = nlohmann::json;

bool
held(const Gathered &g)
{
	const VerdictRow<Verdict> *row = verdict_named(g.verdict);
	return row != nullptr && row->status == 0;
}

namespace {

/* A string field of j, or "" where it has none. */
std::string
text_of(const Json &j, const char *key)
{
	const auto it = j.find(key);
	return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

/* A number field of j, or -1 where it has none. */
double
figure_of(const Json &j, const char *key)
{
	const auto it = j.find(key);
	return it != j.end() && it->is_number() ? it->get<double>() : -1;
}

/*
 * A check's report, an object with a verdict, the limit and the ratio:
 * what a row needs of it.  A key given twice counts as its last.
 */
bool
read_row(const Json &j, Gathered &g)
{
	if (!j.is_object() || !j.contains("limit_cpus") || !j.contains("ratio"))
		return false;
	g.verdict = text_of(j, "verdict");
	g.message = text_of(j, "message");
	g.limit_cpus = figure_of(j, "limit_cpus");
	g.capacity = figure_of(j, "capacity");
	g.ratio = figure_of(j, "ratio");
	const auto origin = j.find("origin");
	if (origin != j.end() && origin->is_object()) {
		g.origin = {text_of(*origin, "node"), text_of(*origin, "node_from"),
		    text_of(*origin, "job"), text_of(*origin, "task"), text_of(*origin, "pod")};
	}
	return !g.verdict.empty();
}

/*
 * Where a report's text closes, read piece by piece: braces and brackets
 * outside strings are counted, nothing else is checked; the parser does
 * that once the text is whole.
 */
class Nesting {
public:
	/* True when the value opened in an earlier piece or in this one closes in it. */
	bool closes(std::string_view piece)
	{
		return std::any_of(piece.begin(), piece.end(), [this](char c) { return closed_by(c); });
	}

private:
	bool closed_by(char c)
	{
		if (escaped_)
			escaped_ = false;
		else if (in_string_)
			in_string_ = c != '"', escaped_ = c == '\\';
		else if (c == '"')
			in_string_ = true;
		else if (c == '{' || c == '[')
			depth_++;
		else if (c == '}' || c == ']')
			return --depth_ <= 0;
		return false;
	}

	int depth_ = 0;
	bool in_string_ = false, escaped_ = false;
};

std::string
too_long()
{
	return "longer than " + std::to_string(report_line_max) + " bytes";
}

/* A report srun cut into pieces, its task's first ones so far. */
struct Pending {
	long line = 0; /* where it begins */
	std::string text;
	Nesting nesting;
};

/* Equal when same_origin would say so, hashed alike: of the reports by index. */
class OriginOf {
public:
	explicit OriginOf(const std::deque<Gathered> *reports) : reports_(reports) {}

	std::size_t operator()(std::size_t i) const
	{
		constexpr std::size_t multiplier = 31;
		const Origin &o = (*reports_)[i].origin;
		std::size_t h = 0;
		for (const std::string *s : {&o.node, &o.job, &o.task, &o.pod})
			h = h * multiplier + std::hash<std::string>()(*s);
		return h;
	}
	bool operator()(std::size_t i, std::size_t j) const
	{
		const Origin &a = (*reports_)[i].origin;
		const Origin &b = (*reports_)[j].origin;
		return a.node == b.node && a.job == b.job && a.task == b.task && a.pod == b.pod;
	}

private:
	const std::deque<Gathered> *reports_;
};

class Gatherer {
public:
	Gatherer() : seen_(0, OriginOf(&all_.reports), OriginOf(&all_.reports)) {}
	void line(std::string_view line, long number, bool whole);
	Gathering finish();

private:
	void add_report(Gathered &&g, long number);
	void take(std::string_view text, long number, const std::string *label);
	void go_on(Pending &p, std::string_view piece, const std::string &label);

	Gathering all_;
	/* The reports by origin, to find a second report from one at once. */
	std::unordered_set<std::size_t, OriginOf, OriginOf> seen_;
	std::unordered_map<std::string, Pending> pending_; /* by srun's task label */
};

/*
 * A second report from one origin is a log read twice, or two checks that
 * cannot be told apart: it counts once, and a failure is kept over a pass.
 */
void
Gatherer::add_report(Gathered &&g, long number)
{
	all_.reports.push_back(std::move(g));
	const auto [earlier, added] = seen_.insert(all_.reports.size() - 1);
	if (added)
		return;
	Gathered later = std::move(all_.reports.back());
	all_.reports.pop_back();
	all_.duplicates.push_back({number, "a second report from " + row_name(later) + ", not counted"});
	Gathered &kept = all_.reports[*earlier];
	if (held(kept) && !held(later))
		kept = std::move(later);
}

/* Where the digits from i on end: i where there are none. */
std::size_t
digits_end(std::string_view s, std::size_t i)
{
	while (i < s.size() && s[i] >= '0' && s[i] <= '9')
		i++;
	return i;
}

/*
 * The label srun --label puts before each piece of a task's output: the
 * task's number, padded, and ": ", after "P1 " for a component of a
 * heterogeneous job.  Its length, or 0 where there is none.
 */
std::size_t
label_length(std::string_view line)
{
	std::size_t i = 0;
	const std::size_t component = digits_end(line, 1);
	if (!line.empty() && line[0] == 'P' && component > 1 && component < line.size() &&
	    line[component] == ' ')
		i = component + 1;
	i = line.find_first_not_of(' ', i);
	const std::size_t end = digits_end(line, i);
	return end != i && end + 1 < line.size() && line[end] == ':' && line[end + 1] == ' ' ?
	    end + 2 : 0;
}

/* The task, its component's too, however srun padded its number. */
std::string
task_of(std::string_view label)
{
	label.remove_suffix(2);
	const std::string component(label[0] == 'P' ? label.substr(0, label.find(' ') + 1) : "");
	std::string_view number = label.substr(label.find_last_of(' ') + 1);
	number.remove_prefix(std::min(number.find_first_not_of('0'), number.size() - 1));
	return component + std::string(number);
}

/*
 * A line, or a labelled piece of a task's output.  A line that begins a
 * report, as the checker writes one, but is not one whole was cut short,
 * unless it is a labelled piece still open, whose rest srun sends on later
 * lines with its task's label; any other line is left.
 */
void
Gatherer::take(std::string_view text, long number, const std::string *label)
{
	const std::size_t brace = text.find('{');
	if (brace == std::string_view::npos) {
		all_.other_lines++;
		return;
	}
	const std::string_view from = text.substr(brace);
	/* Only what a row needs is kept; the whole text is still parsed. */
	const auto needed = [](int depth, Json::parse_event_t event, const Json &parsed) {
		static const std::unordered_set<std::string> top = {"verdict", "limit_cpus",
		    "capacity", "ratio", "message", "origin"};
		return depth != 1 || event != Json::parse_event_t::key ||
		    top.count(parsed.get_ref<const std::string &>()) > 0;
	};
	const Json j = Json::parse(from, needed, false);
	if (!j.is_discarded()) {
		Gathered g;
		if (read_row(j, g))
			add_report(std::move(g), number);
		else
			all_.other_lines++;
		return;
	}
	const bool begun = from.compare(0, sizeof "{\"version\"" - 1, "{\"version\"") == 0 ||
	    from.find("\"verdict\"") != std::string_view::npos;
	Nesting nesting;
	if (begun && label != nullptr && !nesting.closes(from))
		pending_[*label] = {number, std::string(from), nesting};
	else if (begun)
		all_.broken.push_back({number, "not a whole report"});
	else
		all_.other_lines++;
}

/* The next piece of a task's report; the report is taken once it closes. */
void
Gatherer::go_on(Pending &p, std::string_view piece, const std::string &label)
{
	if (p.text.size() + piece.size() > report_line_max) {
		all_.broken.push_back({p.line, too_long()});
		pending_.erase(label);
		return;
	}
	p.text += piece;
	if (!p.nesting.closes(piece))
		return;
	const Pending whole = std::move(p);
	pending_.erase(label);
	take(whole.text, whole.line, nullptr);
}

void
Gatherer::line(std::string_view line, long number, bool whole)
{
	if (!whole) {
		all_.broken.push_back({number, too_long()});
		return;
	}
	if (line.find_first_not_of(" \t\r") == std::string_view::npos)
		return;
	const std::size_t labelled = label_length(line);
	if (labelled == 0) {
		take(line, number, nullptr);
		return;
	}
	const std::string task = task_of(line.substr(0, labelled));
	const auto open = pending_.find(task);
	if (open != pending_.end())
		go_on(open->second, line.substr(labelled), task);
	else
		take(line.substr(labelled), number, &task);
}

/* What was still open is cut short; what was passed over is named in order. */
Gathering
Gatherer::finish()
{
	for (const auto &[task, p] : pending_)
		all_.broken.push_back({p.line, "not a whole report"});
	pending_.clear();
	for (auto *passed : {&all_.broken, &all_.duplicates}) {
		std::stable_sort(passed->begin(), passed->end(),
		    [](const Passed &a, const Passed &b) { return a.line < b.line; });
	}
	seen_.clear();
	return std::move(all_);
}

} // namespace

/*
 * Lines are read a block at a time; one that fits in the block is handed
 * on where it lies, and one that does not is held only to the bound.
 */
Gathering
gather(std::FILE *in)
{
	constexpr std::size_t block_size = std::size_t{64} * 1024;
	Gatherer all;
	std::array<char, block_size> block{};
	std::string held;
	bool whole = true;
	long number = 0;
	std::size_t n = 0;
	while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) {
		std::string_view rest(block.data(), n);
		for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
			std::string_view line = rest.substr(0, end);
			rest.remove_prefix(end + 1);
			if (!held.empty() || !whole) {
				whole = whole && held.size() + line.size() <= report_line_max;
				held.append(line.substr(0, whole ? line.size() : 0));
				line = held;
			} else if (line.size() > report_line_max) {
				whole = false;
			}
			all.line(whole ? line : std::string_view(), ++number, whole);
			held.clear();
			whole = true;
		}
		whole = whole && held.size() + rest.size() <= report_line_max;
		if (whole)
			held.append(rest);
		else
			held.clear();
	}
	if (!held.empty() || !whole)
		all.line(whole ? std::string_view(held) : std::string_view(), ++number, whole);
	return all.finish();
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

} // namespace check_limit
