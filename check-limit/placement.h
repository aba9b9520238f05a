// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_CHECK_LIMIT_PLACEMENT_H
#define CPUSPEND_CHECK_LIMIT_PLACEMENT_H

/*
 * Where the runnable tasks of the check's cgroup and of its siblings sat,
 * sampled over the run, and what the kernel's weighting then gave the
 * copies.  CFS and EEVDF weigh a group on each CPU apart: its weight times
 * the part of its runnable tasks that sit on that CPU.  So a copy sharing
 * a CPU with one of a rival's two tasks gets 2/3 of it against equal
 * weights, and all of it when both sit elsewhere.
 */

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "copies.h"
#include "share.h"

namespace check_limit {

/* A runnable task: its group at the check's level, the CPU it sat on, and whether it is a copy. */
struct Seen {
	std::size_t group; /* 0: the check's cgroup, then its siblings; past them, a task of its own */
	int cpu;
	bool copy;
};
using Sample = std::vector<Seen>;

/*
 * The CPUs the copies got of one sample by the kernel's rule, weights[g]
 * the weight of group g and solo that of a task in a group of its own.
 */
double weighed_share(const Sample &sample, const std::vector<double> &weights, double solo);

/*
 * The least the weighting can give the copies when where the tasks sat is
 * not known: every busy sibling's whole weight beside them, on the CPUs
 * they run on.
 */
double widest_floor(double weight, const std::vector<double> &busy, int copies, int cpus);

struct Placement {
	std::vector<double> weights; /* the groups' */
	double solo = 0;             /* a task's own, in a group of its own */
	std::vector<Sample> samples;
	std::string unseen; /* why where the tasks sat could not be seen; empty when it could */
};

/*
 * Over the samples in which a copy could run, the CPUs the copies got on
 * average, and the CPUs the level's tasks sat on; -1 without such samples.
 */
struct Weighed {
	double share = 0;
	double cpus = 0;
};
Weighed mean_share(const Placement &p);

/*
 * The floor under the copies, into s: what the kernel's weighting gave
 * them where the tasks were seen, and else the widest range the weights
 * of the busy siblings allow; of the CPUs the check's level shared.
 */
struct Spent {
	double wall; /* seconds the usages in used count over */
	int copies;
	int cpus; /* the CPUs they could run on */
};
void per_cpu_floor(ShareFigures &s, const Placement &p, const Shares &used, const Spent &run);

/*
 * Samples the runnable tasks of the check's cgroup (path[0] of shares),
 * of each sibling (siblings[0]) and of the parent's own, each cgroup with
 * those below it, as the kernel lists them then.
 */
class Sampler : public Watcher {
public:
	/* Rate: the processors the copies can have, whose time the sampling shares. */
	Sampler(const Shares &shares, double rate);
	Sampler(const Sampler &) = delete;
	Sampler &operator=(const Sampler &) = delete;
	~Sampler() override;
	/* Often, but no more than its own cost keeps under a third of a percent of the copies' time. */
	[[nodiscard]] double every() const override { return every_; }
	void watch(const std::vector<Copy> &copies) override;
	[[nodiscard]] const Placement &placement() const { return placement_; }

private:
	void sample(const std::vector<pid_t> &copies);
	bool read_group(std::size_t group, const std::vector<pid_t> &copies, Sample &sample);
	int reread(const std::string &path, char *text, std::size_t size);
	bool task_state(pid_t tid, char *state, int *cpu);
	bool listed(const std::string &file, std::vector<pid_t> &tids);
	std::map<std::string, int> open_; /* the files read, by path */
	double every_;
	double rate_;
	std::vector<std::vector<std::string>> dirs_; /* each group's cgroups */
	std::string parent_, tasks_;
	Placement placement_;
};

} // namespace check_limit

#endif
