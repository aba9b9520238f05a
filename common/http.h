// SPDX-License-Identifier: ISC
#ifndef CPUSPEND_COMMON_HTTP_H
#define CPUSPEND_COMMON_HTTP_H

/*
 * One HTTP or HTTPS request at a time, as a checker talks to a monitor: a
 * single deadline over every step, the server's certificate verified with
 * its name, credentials read from files and never from the command line,
 * and every failure one line that says where and why.
 */

#include <cstddef>
#include <string>

struct HttpUrl {
	bool tls = false;
	std::string host, port;
	std::string path;  /* percent-encoded, without a trailing slash */
	std::string query; /* after the '?', percent-encoded, or empty */
};

/*
 * An http:// or https:// URL, or false with why.  A base URL, under which
 * an API's paths are put, may have no query; no URL may have a fragment,
 * user information, or a host that is not a name or an address.
 */
bool parse_url(const std::string &url, HttpUrl *out, std::string *why, bool base = true);

/* The URL as given, but for user information, which no message shows. */
std::string url_shown(const std::string &url);

/* "https://host:port", as messages name a server. */
std::string url_origin(const HttpUrl &url);

/* The Host header: the host, bracketed when an IPv6 address, and a port not the scheme's own. */
std::string host_header(const HttpUrl &url);

/* A token or a user:password line no longer than this, in bytes, is taken. */
constexpr std::size_t credential_max = std::size_t{16} * 1024;

/* text with every byte outside RFC 3986's unreserved set percent-encoded. */
std::string percent_encode(const std::string &text);
/* RFC 4648's base64, with padding. */
std::string base64(const std::string &text);

struct HttpClient {
	static constexpr double default_timeout = 30;
	double timeout = default_timeout; /* seconds, for connecting, the handshake and the answer */
	std::string ca_file;           /* the CAs to trust; empty: the system's store */
	std::string bearer_token_file; /* its first line, read again for each request */
	std::string basic_auth_file;   /* one line, user:password */
};

struct HttpRequest {
	const char *method = "GET";
	std::string target;  /* path and query */
	std::string accept;
	std::string body, content_type;
};

struct HttpAnswer {
	bool ok = false;   /* an answer came; else error says why not */
	std::string error;
	int status = 0;
	std::string body, content_type;
};

/*
 * The first line of what the client's credential files hold cannot be read,
 * or "" when they can: to be asked before anything depends on them.
 */
std::string credentials_problem(const HttpClient &client);

HttpAnswer http_request(const HttpClient &client, const HttpUrl &url, const HttpRequest &request);

/* "HTTP 401 from ...: ..." for a server that refused the credentials, or "". */
std::string refusal(const HttpClient &client, const HttpUrl &url, const HttpAnswer &answer);

#endif
