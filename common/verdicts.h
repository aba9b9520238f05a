// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_COMMON_VERDICTS_H
#define CPUSPEND_COMMON_VERDICTS_H

/*
 * A checker's verdicts as one table, which every view reads: the name
 * each is given and the exit status it ends the check with, 0 when the
 * check passed.  Rows come in the order the metrics list them.
 */

#include <cstddef>
#include <string>
#include <vector>

template <typename Verdict>
struct VerdictRow {
	const char *name;
	Verdict verdict;
	int status;
};

/* The row of v; the first, should the table lack it. */
template <typename Verdict, std::size_t N>
const VerdictRow<Verdict> &
row_of(const VerdictRow<Verdict> (&table)[N], Verdict v)
{
	for (const VerdictRow<Verdict> &row : table) {
		if (row.verdict == v)
			return row;
	}
	return table[0];
}

/* The first row a report's verdict names, or nullptr for a name no verdict has. */
template <typename Verdict, std::size_t N>
const VerdictRow<Verdict> *
row_named(const VerdictRow<Verdict> (&table)[N], const std::string &name)
{
	for (const VerdictRow<Verdict> &row : table) {
		if (name == row.name)
			return &row;
	}
	return nullptr;
}

/* Each name once, as the metrics' verdict family lists them. */
template <typename Verdict, std::size_t N>
std::vector<std::string>
names_of(const VerdictRow<Verdict> (&table)[N])
{
	std::vector<std::string> names;
	for (const VerdictRow<Verdict> &row : table) {
		if (row_named(table, row.name) == &row)
			names.emplace_back(row.name);
	}
	return names;
}

#endif
