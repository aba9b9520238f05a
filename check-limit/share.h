// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_CHECK_LIMIT_SHARE_H
#define CPUSPEND_CHECK_LIMIT_SHARE_H

/*
 * The floor under a cgroup: the CPU that its weight, and each ancestor's,
 * entitle it to when the CPUs are contended, worked out level by level
 * from what its siblings weigh and used; and the weight an OCI runtime or
 * systemd writes for a CPU request.
 */

#include <optional>
#include <string>
#include <vector>

#include "cgroup.h"

namespace check_limit {

struct Member {
	std::string dir;       /* the cgroup's directory in the cpu controller's hierarchy */
	long long weight = -1; /* cpu.shares on v1, cpu.weight on v2; -1 where it has none */
	double usage = -1;     /* seconds used, or -1 where they are not counted */
};

/*
 * The check's cgroup and each ancestor up to the mount point, and beside
 * each one below the top its siblings: the other children of its parent.
 * A parent's own tasks, where the parent used more than its children, are
 * a sibling of their own at the default weight.
 */
struct Shares {
	int version = 0;
	std::vector<Member> path;                  /* the check's cgroup first */
	std::vector<std::vector<Member>> siblings; /* siblings[i]: path[i]'s */
	double at = -1;   /* when read, in CLOCK_MONOTONIC seconds */
	double span = -1; /* between two readings, the seconds the usages count over */
};

/* No more siblings than this are read at a level. */
constexpr std::size_t most_siblings = 4096;

Shares read_shares(const std::string &root, const Limit &limit);
/* The same cgroups with what each used between the two readings. */
Shares shares_since(const Shares &before, const Shares &after);

/*
 * What weights give: the pie split in proportion to the weights, save
 * that a member wanting less than its part (demand, where not negative)
 * gets what it wants and leaves the rest to the others.
 */
std::vector<double> water_fill(double pie, const std::vector<double> &weights,
    const std::vector<double> &demands);

struct ShareFigures {
	std::string why;       /* why nothing was worked out; empty when it was */
	int levels = 0;        /* levels whose siblings were weighed */
	std::optional<double> entitled; /* CPUs the weights entitled the check's cgroup to */
	std::optional<double> got;      /* CPUs it got */
	bool busy = false;     /* a sibling weighed used processor time */
	std::string favoured;  /* the sibling that got the most past what its weight entitled it to */
	long long favoured_weight = -1;
	double favoured_got = 0, favoured_entitled = 0;
	std::optional<double> pie;   /* CPUs the check's cgroup and its siblings shared */
	std::optional<double> floor; /* CPUs the kernel's weighting on each CPU gave the copies */
	std::string floor_from; /* what the floor was worked out from */
};

/*
 * From what each cgroup used in wall seconds, on cpus CPUs: a level is
 * weighed while its parent's use fits on the CPUs the copies may run on,
 * since past that its siblings ran where the copies could not.
 */
ShareFigures entitlement(const Shares &used, double wall, int cpus);

/* The cpu.shares Kubernetes gives a request of cpus: 1024 a CPU, 2 to 262144. */
long long request_shares(double cpus);
/* cpu.weight from shares: runc up to 1.3.1 and crun up to 1.22 ... */
long long weight_linear(long long shares);
/* ... crun 1.23 and runc 1.3.2 on ... */
long long weight_quadratic(long long shares);
/* ... and systemd's CPUShares=. */
long long weight_systemd(long long shares);

/* What each conversion gives a number of shares. */
struct Conversions {
	long long linear, quadratic, systemd;
};
Conversions conversions(long long shares);
/* Those that give weight, "linear", "quadratic" or "systemd", in that order. */
std::vector<std::string> matching(const Conversions &c, long long weight);

} // namespace check_limit

#endif
