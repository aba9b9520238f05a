// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_TESTS_PRINTED_H
#define CPUSPEND_TESTS_PRINTED_H

/* What the checkers' views print, for the tests that compare them. */

#include <cmath>
#include <cstdio>
#include <string>

#include <unistd.h>

/* What a view writes to standard output. */
template <typename Shown>
std::string
printed(void (*view)(const Shown &), const Shown &r)
{
	std::fflush(stdout);
	std::FILE *file = std::tmpfile();
	const int saved = dup(STDOUT_FILENO);
	dup2(fileno(file), STDOUT_FILENO);
	view(r);
	std::fflush(stdout);
	dup2(saved, STDOUT_FILENO);
	close(saved);
	std::string text;
	std::rewind(file);
	for (int c; (c = std::fgetc(file)) != EOF;)
		text += static_cast<char>(c);
	std::fclose(file);
	return text;
}

/* The rest of the table's line that starts with label. */
inline std::string
row(const std::string &table, const std::string &label)
{
	const std::size_t at = table.find("\n" + label);
	if (at == std::string::npos)
		return "";
	const std::size_t start = at + 1 + label.size();
	return table.substr(start, table.find('\n', start) - start);
}

/* The JSON and the metrics print every digit there is: a margin for rounding. */
constexpr double json_precision = 1e-9;

/*
 * Whether the number text begins with, printed to the given decimal
 * places, is value: no further from it than rounding takes it.
 */
inline bool
rounds_to(const std::string &text, double value, int places)
{
	if (text.empty())
		return false;
	const double unit = std::pow(10.0, -places);
	return std::fabs(std::stod(text) - value) <= unit / 2 + json_precision * std::fabs(value);
}

#endif
