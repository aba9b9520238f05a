// SPDX-License-Identifier: ISC
#include "json.h"

Json
number_or_null(double value, bool known)
{
	return known ? Json(value) : Json();
}

Json
string_or_null(const std::string &text)
{
	return text.empty() ? Json() : Json(text);
}

std::string
json_text(const Json &j)
{
	return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

/* One rule for what is UTF-8, the one the reports are written by. */
std::string
valid_utf8(const std::string &text)
{
	return Json::parse(json_text(text)).get<std::string>();
}
