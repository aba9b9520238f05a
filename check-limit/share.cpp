// SPDX-License-Identifier: ISC
#include "share.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <dirent.h>
#include <sys/stat.h>

#include "process.h"

namespace check_limit {

/* A parent's own tasks weigh as one task of nice 0: the default weight. */
static constexpr long long default_shares = 1024;
static constexpr long long default_weight = 100;
static constexpr long long least_shares = 2;
static constexpr long long most_shares = 262144;
static constexpr long long most_weight = 10000;
static constexpr double milli = 1000;
/* Work on CPUs past the copies' shows at once; less is a counter's rounding. */
static constexpr double cpus_margin = 0.05;
/* A sibling that used less than this, in CPUs, did not contend. */
static constexpr double idle_cpus = 0.01;

static Member
member(const std::string &root, int version, const CgroupLevel &at)
{
	Member m;
	m.dir = at.dir;
	m.weight = cgroup_weight(root, version, at.dir);
	m.usage = at.account.empty() ? -1 : usage_seconds(root, version, at.account);
	return m;
}

/* dir/name, made in place. */
static std::string
child(std::string dir, const char *name)
{
	dir += '/';
	dir += name;
	return dir;
}

/* The names of the directories in dir, as many as are read. */
static std::vector<std::string>
children(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return names;
	while (const dirent *e = readdir(d)) {
		const std::string name = e->d_name;
		if (name == "." || name == "..")
			continue;
		struct stat st {};
		if (stat(child(dir, name.c_str()).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
			continue;
		names.push_back(name);
		if (names.size() > most_siblings)
			break;
	}
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

Shares
read_shares(const std::string &root, const Limit &limit)
{
	Shares s;
	if (limit.version == 0 || limit.dir.empty())
		return s;
	s.version = limit.version;
	s.at = monotonic_seconds();
	const std::vector<CgroupLevel> levels = levels_up(limit);
	for (std::size_t i = 0; i < levels.size(); i++) {
		s.path.push_back(member(root, s.version, levels[i]));
		if (i + 1 == levels.size())
			break;
		const CgroupLevel &parent = levels[i + 1];
		std::vector<Member> beside;
		for (const std::string &name : children(root + parent.dir)) {
			const std::string sibling = child(parent.dir, name.c_str());
			if (sibling != levels[i].dir)
				beside.push_back(member(root, s.version, {sibling,
				    parent.account.empty() ? "" : child(parent.account, name.c_str())}));
		}
		s.siblings.push_back(beside);
	}
	return s;
}

static Member
since(const Member &before, const Member &after)
{
	Member m = after;
	m.usage = before.usage < 0 || after.usage < 0 ? -1 : after.usage - before.usage;
	return m;
}

static const Member *
find_member(const std::vector<Member> &members, const std::string &dir)
{
	for (const Member &m : members) {
		if (m.dir == dir)
			return &m;
	}
	return nullptr;
}

Shares
shares_since(const Shares &before, const Shares &after)
{
	Shares used;
	used.version = after.version;
	if (before.path.size() != after.path.size() || before.version != after.version)
		return used;
	used.span = before.at < 0 || after.at < before.at ? -1 : after.at - before.at;
	for (std::size_t i = 0; i < after.path.size(); i++)
		used.path.push_back(since(before.path[i], after.path[i]));
	for (std::size_t i = 0; i < after.siblings.size(); i++) {
		std::vector<Member> level;
		for (const Member &m : after.siblings[i]) {
			const Member *was = find_member(before.siblings[i], m.dir);
			/* A cgroup made during the check used all it counts then. */
			level.push_back(was != nullptr ? since(*was, m) : m);
		}
		/* One that went took its usage with it: the level cannot be weighed. */
		for (const Member &m : before.siblings[i]) {
			if (find_member(after.siblings[i], m.dir) == nullptr)
				level.push_back({m.dir, m.weight, -1});
		}
		used.siblings.push_back(level);
	}
	return used;
}

std::vector<double>
water_fill(double pie, const std::vector<double> &weights, const std::vector<double> &demands)
{
	std::vector<double> given(weights.size(), -1);
	double left = pie;
	for (bool capped = true; capped;) {
		capped = false;
		double weight = 0;
		for (std::size_t i = 0; i < weights.size(); i++)
			weight += given[i] < 0 ? weights[i] : 0;
		if (weight <= 0)
			break;
		for (std::size_t i = 0; i < weights.size(); i++) {
			if (given[i] < 0 && demands[i] >= 0 && demands[i] < left * weights[i] / weight) {
				given[i] = demands[i];
				left -= demands[i];
				capped = true;
			}
		}
		if (capped)
			continue;
		for (std::size_t i = 0; i < weights.size(); i++) {
			if (given[i] < 0)
				given[i] = left * weights[i] / weight;
		}
	}
	for (double &g : given)
		g = std::max(g, 0.0);
	return given;
}

/* The run the usages were read over: its wall-clock time, and the CPUs the copies could use. */
struct Span {
	double wall;
	int cpus;
};

/* Why level i, path[i] among its siblings, cannot be weighed; empty when it can. */
static std::string
unweighable(const Shares &used, std::size_t i, const Span &span)
{
	const double wall = span.wall;
	const int cpus = span.cpus;
	const Member &parent = used.path[i + 1];
	if (used.path[i].weight < 1)
		return "the weight of " + used.path[i].dir + " cannot be read";
	if (used.path[i].usage < 0 || parent.usage < 0)
		return "the usage of " + parent.dir + " or its child cannot be read";
	for (const Member &m : used.siblings[i]) {
		if (m.weight < 1 || m.usage < 0)
			return "the weight or usage of " + m.dir + " cannot be read, or it went during the check";
	}
	if (parent.usage / wall > cpus * (1 + cpus_margin)) {
		char text[BUFSIZ];
		std::snprintf(text, sizeof text, "%s used %.2f CPU, more than the %d the copies may run on, "
		    "so its children ran where the copies could not", parent.dir.c_str(),
		    parent.usage / wall, cpus);
		return text;
	}
	return "";
}

/* The members of level i: path[i] first, its siblings, and the parent's own tasks. */
static std::vector<Member>
members(const Shares &used, std::size_t i)
{
	std::vector<Member> all = {used.path[i]};
	double children = used.path[i].usage;
	for (const Member &m : used.siblings[i]) {
		all.push_back(m);
		children += m.usage;
	}
	const double own = used.path[i + 1].usage - children;
	if (own > 0)
		all.push_back({used.path[i + 1].dir + " (its own tasks)",
		    used.version == 2 ? default_weight : default_shares, own});
	return all;
}

/* How many levels up from the check's cgroup can be weighed, and why no more. */
static std::size_t
weighable_levels(const Shares &used, double wall, int cpus, std::string *why)
{
	std::size_t levels = 0;
	for (; levels < used.siblings.size(); levels++) {
		*why = unweighable(used, levels, {wall, cpus});
		if (!why->empty())
			break;
	}
	if (used.siblings.empty())
		*why = "the siblings cannot be seen: " + used.path[0].dir +
		    " is the top of the cgroup tree as this mount or cgroup namespace shows it";
	return levels;
}

/*
 * Shares out a level's pie by its members' weights, the siblings taking no
 * more than they used, and notes the sibling that got most over its share;
 * what the first member, the path's own, was given.
 */
static double
weigh_level(const std::vector<Member> &all, const Span &span, double pie, ShareFigures &f)
{
	const double wall = span.wall;
	std::vector<double> weights;
	std::vector<double> demands;
	for (const Member &m : all) {
		weights.push_back(static_cast<double>(m.weight));
		demands.push_back(&m == &all.front() ? -1 : m.usage / wall);
	}
	const std::vector<double> given = water_fill(pie, weights, demands);
	for (std::size_t j = 1; j < all.size(); j++) {
		const double got = all[j].usage / wall;
		f.busy = f.busy || got >= idle_cpus;
		if (got - given[j] > f.favoured_got - f.favoured_entitled) {
			f.favoured = all[j].dir;
			f.favoured_weight = all[j].weight;
			f.favoured_got = got;
			f.favoured_entitled = given[j];
		}
	}
	return given.front();
}

ShareFigures
entitlement(const Shares &used, double wall, int cpus)
{
	ShareFigures f;
	if (used.path.empty() || wall <= 0) {
		f.why = "no cgroup to weigh";
		return f;
	}
	if (used.path[0].usage >= 0)
		f.got = used.path[0].usage / wall;
	const std::size_t levels = weighable_levels(used, wall, cpus, &f.why);
	if (levels == 0)
		return f;
	f.why.clear();
	f.levels = static_cast<int>(levels);
	double pie = used.path[levels].usage / wall;
	for (std::size_t i = levels; i-- > 0;) {
		if (i == 0)
			f.pie = pie;
		pie = weigh_level(members(used, i), {wall, cpus}, pie, f);
	}
	f.entitled = pie;
	return f;
}

long long
request_shares(double cpus)
{
	const auto millicpus = static_cast<long long>(std::llround(cpus * milli));
	return std::clamp(millicpus * default_shares / static_cast<long long>(milli), least_shares,
	    most_shares);
}

long long
weight_linear(long long shares)
{
	if (shares <= least_shares)
		return 1;
	if (shares >= most_shares)
		return most_weight;
	return 1 + (shares - least_shares) * (most_weight - 1) / (most_shares - least_shares);
}

long long
weight_quadratic(long long shares)
{
	/*
	 * A parabola in log2(shares) through 2 -> 1, 1024 -> 100 and 262144 ->
	 * 10000, evaluated in the runtimes' own order of operations, which
	 * gives 1024 exactly 100.
	 */
	static constexpr double linear = 125;
	static constexpr double divisor = 612;
	static constexpr double constant = 7.0 / 34.0;
	if (shares <= least_shares)
		return 1;
	if (shares >= most_shares)
		return most_weight;
	const double l = std::log2(static_cast<double>(shares));
	return static_cast<long long>(std::ceil(std::pow(10.0, (l * l + linear * l) / divisor - constant)));
}

long long
weight_systemd(long long shares)
{
	return std::clamp(shares * default_weight / default_shares, 1LL, most_weight);
}

Conversions
conversions(long long shares)
{
	return {weight_linear(shares), weight_quadratic(shares), weight_systemd(shares)};
}

std::vector<std::string>
matching(const Conversions &c, long long weight)
{
	std::vector<std::string> names;
	if (c.linear == weight)
		names.emplace_back("linear");
	if (c.quadratic == weight)
		names.emplace_back("quadratic");
	if (c.systemd == weight)
		names.emplace_back("systemd");
	return names;
}

} // namespace check_limit
