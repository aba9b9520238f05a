// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_TESTS_LIMIT_FIGURES_H
#define CPUSPEND_TESTS_LIMIT_FIGURES_H

/* Figures of a limit check for its tests to judge. */

#include "verdict.h"

using namespace check_limit;

/* A run's figures; Run alone would name a test's own Run(). */
using Figures = check_limit::Run;

/* Two seconds under half a CPU, on time, unless a case changes it. */
inline Figures
half_cpu(double wall)
{
	Figures f;
	f.copies = 1;
	f.seconds = 2;
	f.cpus = 2;
	f.capacity = 0.5;
	f.quota = true;
	f.quota_cpus = 0.5;
	f.period = 0.1;
	f.wall = wall;
	f.periods = static_cast<long long>(wall / f.period);
	f.throttled = f.periods;
	f.copies_cpu = 2;
	f.found = f.found_after = 0.5;
	return f;
}

/* f changed as change says. */
template <typename Change>
Figures
with(Figures f, Change change)
{
	change(f);
	return f;
}

#endif
