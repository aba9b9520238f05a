// SPDX-License-Identifier: ISC
/*
 * A URL as a user may give it.  Whatever it holds, what the request would
 * carry of it, its path, query and Host header, holds no byte that could
 * end the request line or a header.
 */

#include <cstddef>
#include <cstdint>
#include <string>

#include "http.h"

static void
plain(const std::string &part)
{
	for (const char c : part) {
		const auto byte = static_cast<unsigned char>(c);
		if (byte <= ' ' || byte >= 0x7f)
			__builtin_trap();
	}
}

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	(void)url_shown(text);
	for (const bool base : {true, false}) {
		HttpUrl url;
		std::string why;
		if (!parse_url(text, &url, &why, base)) {
			if (why.empty())
				__builtin_trap();
			continue;
		}
		plain(url.path);
		plain(url.query);
		plain(host_header(url));
		(void)url_origin(url);
	}
	return 0;
}
