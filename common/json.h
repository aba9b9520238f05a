// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_COMMON_JSON_H
#define CPUSPEND_COMMON_JSON_H

/*
 * JSON for the checkers' reports: one object, its fields in the order they
 * are given, always valid whatever bytes the strings held.
 */

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

/* value, or null where it is not known; a number not finite is null too. */
Json number_or_null(double value, bool known = true);
template <typename T>
Json
number_or_null(const std::optional<T> &value)
{
	return value ? Json(*value) : Json();
}

/* text, or null where it is empty: a figure not known. */
Json string_or_null(const std::string &text);

/* j on one line, with every byte that is not well-formed UTF-8 made U+FFFD. */
std::string json_text(const Json &j);

/* text with every byte that is not well-formed UTF-8 made U+FFFD. */
std::string valid_utf8(const std::string &text);

#endif
