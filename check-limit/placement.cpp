// SPDX-License-Identifier: ISC
#include "placement.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace check_limit {

/* Past this many tasks or cgroups, following them would cost more than it tells. */
static constexpr std::size_t most_followed = 512;
/* Room for a line of /proc/PID/stat. */
static constexpr std::size_t stat_size = 1024;
/* In /proc/PID/stat after the name: the state is the 1st field, the CPU the 37th. */
static constexpr int cpu_field = 37;
static constexpr long long v1_task_weight = 1024;
static constexpr long long v2_task_weight = 100;
/*
 * Sampling at most every 50 ms, and no oftener than 300 times what a sample
 * costs over the processors the copies can have, so that on top of the
 * checker's start and end, under 1 % of the copies' time.
 */
static constexpr double least_every = 0.05;
static constexpr double cost_share = 300;

double
weighed_share(const Sample &sample, const std::vector<double> &weights, double solo)
{
	std::map<std::size_t, int> runnable;
	std::map<std::pair<int, std::size_t>, int> on; /* (CPU, group): runnable tasks */
	std::map<int, int> copies_on;
	for (const Seen &t : sample) {
		runnable[t.group]++;
		on[{t.cpu, t.group}]++;
		if (t.copy)
			copies_on[t.cpu]++;
	}
	double got = 0;
	for (const auto &[cpu, copies] : copies_on) {
		double load = 0;
		double mine = 0;
		for (auto it = on.lower_bound({cpu, 0}); it != on.end() && it->first.first == cpu; ++it) {
			const std::size_t g = it->first.second;
			const double weight = g < weights.size() ? weights[g] : solo;
			const double part = weight * it->second / runnable[g];
			load += part;
			if (g == 0)
				mine = part;
		}
		/* The group's part of the CPU, shared evenly by its tasks there. */
		got += mine / load * copies / on[{cpu, 0}];
	}
	return got;
}

double
widest_floor(double weight, const std::vector<double> &busy, int copies, int cpus)
{
	double others = 0;
	for (const double w : busy)
		others += w;
	return std::min(copies, cpus) * weight / (weight + others);
}

/* The CPUs on which a task of the level was runnable. */
static double
occupied(const Sample &s)
{
	std::vector<int> cpus;
	for (const Seen &t : s)
		cpus.push_back(t.cpu);
	std::sort(cpus.begin(), cpus.end());
	return static_cast<double>(std::unique(cpus.begin(), cpus.end()) - cpus.begin());
}

Weighed
mean_share(const Placement &p)
{
	Weighed mean;
	std::size_t counted = 0;
	for (const Sample &s : p.samples) {
		if (std::none_of(s.begin(), s.end(), [](const Seen &t) { return t.copy; }))
			continue;
		mean.share += weighed_share(s, p.weights, p.solo);
		mean.cpus += occupied(s);
		counted++;
	}
	if (counted == 0)
		return {-1, -1};
	mean.share /= static_cast<double>(counted);
	mean.cpus /= static_cast<double>(counted);
	return mean;
}

/* Below this, in CPUs, a sibling did not contend. */
static constexpr double idle_cpus = 0.01;

void
per_cpu_floor(ShareFigures &s, const Placement &p, const Shares &used, const Spent &run)
{
	const double wall = run.wall;
	if (!s.entitled || !s.pie || used.path.size() < 2 || used.siblings.empty())
		return;
	const Weighed mean = mean_share(p);
	if (p.unseen.empty() && mean.share >= 0) {
		/* The level got its CPUs on those its tasks sat on, not spread over all. */
		s.floor = mean.share * std::min(1.0, *s.pie / mean.cpus);
		s.floor_from = "where the tasks sat in " + std::to_string(p.samples.size()) +
		    (p.samples.size() == 1 ? " sample" : " samples");
		return;
	}
	std::vector<double> busy;
	double children = used.path[0].usage;
	for (const Member &m : used.siblings[0]) {
		children += m.usage;
		if (m.usage / wall >= idle_cpus)
			busy.push_back(static_cast<double>(m.weight));
	}
	if ((used.path[1].usage - children) / wall >= idle_cpus)
		busy.push_back(p.solo);
	s.floor = widest_floor(static_cast<double>(used.path[0].weight), busy, run.copies,
	    run.cpus) * std::min(1.0, *s.pie / run.cpus);
	s.floor_from = "the widest range the weights allow, since " +
	    (p.unseen.empty() ? std::string("no copy was seen runnable") : p.unseen);
}

/* dir and every cgroup below it, or false past most_followed. */
static bool
subtree(const std::string &dir, std::vector<std::string> &dirs)
{
	const std::size_t first = dirs.size();
	dirs.push_back(dir);
	for (std::size_t i = first; i < dirs.size(); i++) {
		if (dirs.size() > most_followed)
			return false;
		DIR *d = opendir(dirs[i].c_str());
		if (d == nullptr)
			continue;
		while (const dirent *e = readdir(d)) {
			if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 &&
			    std::strcmp(e->d_name, "..") != 0)
				dirs.push_back(dirs[i] + "/" + e->d_name);
		}
		closedir(d);
	}
	return dirs.size() <= most_followed;
}

Sampler::Sampler(const Shares &shares, double rate) : every_(least_every), rate_(rate)
{
	placement_.solo = static_cast<double>(shares.version == 2 ? v2_task_weight : v1_task_weight);
	tasks_ = shares.version == 2 ? "/cgroup.threads" : "/tasks";
	if (shares.siblings.empty() || shares.path.size() < 2) {
		placement_.unseen = "the check's cgroup has no siblings to be seen";
		return;
	}
	std::vector<const Member *> groups = {&shares.path.front()};
	for (const Member &m : shares.siblings[0])
		groups.push_back(&m);
	std::size_t followed = 0;
	for (const Member *m : groups) {
		placement_.weights.push_back(static_cast<double>(m->weight));
		dirs_.emplace_back();
		if (!subtree(m->dir, dirs_.back()) || (followed += dirs_.back().size()) > most_followed) {
			placement_.unseen = "more than " + std::to_string(most_followed) +
			    " cgroups beside the check's to follow";
			return;
		}
	}
	parent_ = shares.path[1].dir;
}

/*
 * A file of the kernel's, read anew from its start through a descriptor
 * kept open: a sample then costs a read a file, not an open and a close.
 */
int
Sampler::reread(const std::string &path, char *text, std::size_t size)
{
	auto at = open_.find(path);
	if (at == open_.end()) {
		const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return -1;
		/* Past so many, a file is opened for each read, to keep descriptors for the rest. */
		if (open_.size() >= most_followed) {
			const ssize_t n = pread(fd, text, size - 1, 0);
			close(fd);
			text[std::max<ssize_t>(n, 0)] = '\0';
			return static_cast<int>(n);
		}
		at = open_.emplace(path, fd).first;
	}
	const ssize_t n = pread(at->second, text, size - 1, 0);
	if (n < 0) {
		close(at->second);
		open_.erase(at);
		return -1;
	}
	text[n] = '\0';
	return static_cast<int>(n);
}

Sampler::~Sampler()
{
	for (const auto &[path, fd] : open_)
		close(fd);
}

/* The state and CPU of a task, from /proc; false once it has gone. */
bool
Sampler::task_state(pid_t tid, char *state, int *cpu)
{
	char text[stat_size];
	if (reread("/proc/" + std::to_string(tid) + "/stat", text, sizeof text) <= 0)
		return false;
	const char *p = std::strrchr(text, ')');
	if (p == nullptr || p[1] != ' ')
		return false;
	p += 2;
	*state = *p;
	for (int field = 1; field < cpu_field; field++) {
		p = std::strchr(p, ' ');
		if (p == nullptr)
			return false;
		p++;
	}
	*cpu = static_cast<int>(number(p));
	return *cpu >= 0;
}

/* The tasks listed in a cgroup's file, or false when it cannot be read. */
bool
Sampler::listed(const std::string &file, std::vector<pid_t> &tids)
{
	/* Room for every task that may be followed, at 8 digits and a newline each. */
	static constexpr std::size_t room = 9 * (most_followed + 1);
	std::vector<char> text(room);
	const int n = reread(file, text.data(), text.size());
	if (n < 0)
		return false;
	for (const char *p = text.data(); *p != '\0';) {
		const char *end = nullptr;
		const long long tid = number(p, &end);
		if (tid < 0)
			break;
		tids.push_back(static_cast<pid_t>(tid));
		p = end;
		while (*p == '\n')
			p++;
	}
	return true;
}

bool
Sampler::read_group(std::size_t group, const std::vector<pid_t> &copies, Sample &sample)
{
	std::vector<pid_t> tids;
	const std::vector<std::string> &dirs = group < dirs_.size() ? dirs_[group] :
	    std::vector<std::string>{parent_};
	for (const std::string &dir : dirs) {
		/* A cgroup removed meanwhile has no tasks left to weigh. */
		if (!listed(dir + tasks_, tids) && access(dir.c_str(), F_OK) == 0) {
			placement_.unseen = "the tasks of " + dir + " cannot be read";
			return false;
		}
	}
	if (tids.size() > most_followed) {
		placement_.unseen = "more than " + std::to_string(most_followed) + " tasks to follow";
		return false;
	}
	const pid_t self = getpid();
	std::size_t own = 0;
	for (const pid_t tid : tids) {
		char state = 0;
		int cpu = -1;
		if (tid == self || !task_state(tid, &state, &cpu) || state != 'R')
			continue;
		const bool copy = std::find(copies.begin(), copies.end(), tid) != copies.end();
		/* The parent's own tasks each weigh as a group of their own. */
		const std::size_t g = group < dirs_.size() ? group : dirs_.size() + own++;
		sample.push_back({g, cpu, copy});
	}
	return true;
}

void
Sampler::sample(const std::vector<pid_t> &copies)
{
	if (!placement_.unseen.empty())
		return;
	Sample s;
	for (std::size_t g = 0; g <= dirs_.size(); g++) {
		if (!read_group(g, copies, s))
			return;
	}
	placement_.samples.push_back(std::move(s));
}

void
Sampler::watch(const std::vector<Copy> &copies)
{
	timespec start{};
	timespec end{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
	std::vector<pid_t> pids;
	pids.reserve(copies.size());
	for (const Copy &c : copies)
		pids.push_back(c.pid);
	sample(pids);
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
	const double cost = static_cast<double>(end.tv_sec - start.tv_sec) +
	    static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
	every_ = std::max(least_every, cost_share * cost / rate_);
}

} // namespace check_limit
