// SPDX-License-Identifier: ISC
#include "publish.h"

#include <algorithm>
#include <cstdio>

#include "metrics.h"

// Sends a check's metrics to each place the options name: standard output, a textfile, then a
// Pushgateway. push_metrics builds the PUT target from the gateway's base path and push_path, and
// turns a failed exchange or a status outside 200 to 299 into one line. publish_metrics reports
// each failure on standard error and returns 2 if any happened.
static constexpr int http_success_low = 200;
static constexpr int http_success_high = 299;

/* RFC 4648's URL and file name safe alphabet, with padding. */
static std::string
base64url(const std::string &text)
{
	// Swaps base64's '+' and '/' for '-' and '_' but keeps the '=' padding.
	std::string out = base64(text);
	std::replace(out.begin(), out.end(), '+', '-');
	std::replace(out.begin(), out.end(), '/', '_');
	return out;
}

static std::string
segment(const char *label, const std::string &value)
{
	// Only a non-empty value of unreserved characters stands as it is: "node-1" gives
	// "/instance/node-1", while "a/b" goes in the "@base64" form.
	const bool plain = !value.empty() &&
	    value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
	    "0123456789-._~") == std::string::npos;
	if (plain)
		return std::string("/") + label + "/" + value;
	/* An empty value is a lone "=", as the Pushgateway documents it. */
	return std::string("/") + label + "@base64/" + (value.empty() ? "=" : base64url(value));
}

std::string
push_path(const PushGroup &group)
{
	return "/metrics" + segment("job", group.job) + segment("instance", group.instance) +
	    (group.task.empty() ? "" : segment("task", group.task));
}

std::string
push_metrics(const HttpClient &client, const HttpUrl &gateway, const PushGroup &group,
    const std::string &text)
{
	HttpRequest request;
	request.method = "PUT";
	request.target = gateway.path + push_path(group);
	request.body = text;
	request.content_type = "text/plain; version=0.0.4; charset=utf-8";
	const HttpAnswer answer = http_request(client, gateway, request);
	const std::string where = "cannot push to " + url_origin(gateway) + request.target + ": ";
	if (!answer.ok)
		return where + answer.error;
	if (answer.status >= http_success_low && answer.status <= http_success_high)
		return "";
	// A 401 or 403 gets the credentials message; any other status falls back to the code and the
	// body's first line.
	std::string why = refusal(client, gateway, answer);
	if (why.empty()) {
		why = "HTTP " + std::to_string(answer.status);
		// The body is cut at its first newline, so an error page stays one line; an empty body
		// leaves only "HTTP 500".
		const std::string said = answer.body.substr(0, answer.body.find('\n'));
		if (!said.empty())
			why += ": " + said;
	}
	return where + why;
}

int
publish_metrics(const Cli &cli, const CopyOptions &o, const Origin &origin,
    const std::string &text)
{
	if (o.metrics.print)
		std::fputs(text.c_str(), stdout);
	/* The report goes out first, whatever follows. */
	std::fflush(stdout);
	int status = 0;
	std::string why;
	if (!o.metrics.textfile.empty())
		why = write_textfile(o.metrics.textfile.c_str(), text);
	if (!why.empty()) {
		std::fprintf(stderr, "%s: %s\n", cli.name, why.c_str());
		status = 2;
	}
	// The push is tried even after the textfile failed; status stays 2 either way.
	if (!o.metrics.push.empty()) {
		why = push_metrics(o.http, o.metrics.gateway, {cli.name, origin.node, origin.task}, text);
		if (!why.empty()) {
			std::fprintf(stderr, "%s: %s\n", cli.name, why.c_str());
			status = 2;
		}
	}
	return status;
}
