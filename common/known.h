// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_COMMON_KNOWN_H
#define CPUSPEND_COMMON_KNOWN_H

#include <optional>

/* A reading the parsers of the kernel's files marked negative, as not found, is empty. */
template <typename T>
std::optional<T>
known(T value)
{
	return value < 0 ? std::nullopt : std::optional<T>(value);
}

/* What a counter grew by, where both readings are known. */
template <typename T>
std::optional<T>
grew(const std::optional<T> &from, const std::optional<T> &to)
{
	return from && to ? std::optional<T>(*to - *from) : std::nullopt;
}

#endif
