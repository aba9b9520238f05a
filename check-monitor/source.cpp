// SPDX-License-Identifier: ISC
#include "source.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "process.h"

namespace check_monitor {

using Json = nlohmann::json;

// The only status a scrape accepts, and the one after which read_prometheus leaves a failed
// parse's message without an HTTP prefix.
static constexpr int http_ok = 200;
// How many characters of a command's first output line a message quotes before cutting it and
// adding "...".
static constexpr std::size_t quoted_output_max = 60;

// Filled only by sample_value, whose ok is true only when both the time and the value pass its
// checks.
struct ApiSample {
	bool ok = false;
	double value = 0, time = 0;
};

/*
 * A sample's value, which the API gives as a string, "NaN" and "+Inf" among
 * them, and its time.  A time before 1970 or past the year 9999, or a value
 * past what a double holds to the unit, is no reading of a CPU counter.
 */
static ApiSample
sample_value(const Json &sample)
{
	static constexpr double latest = 253402300799; /* 9999-12-31T23:59:59Z */
	static constexpr double largest = 9007199254740992; /* 2^53 */
	ApiSample s;
	// A sample must be exactly a number followed by a string, as in [1000.5, "12.3"], which gives
	// value 12.3 at time 1000.5.
	if (!sample.is_array() || sample.size() != 2 || !sample[0].is_number() ||
	    !sample[1].is_string())
		return s;
	const std::string text = sample[1].get<std::string>();
	char *end = nullptr;
	s.value = std::strtod(text.c_str(), &end);
	s.time = sample[0].get<double>();
	// An empty string fails because strtod stops at its start, "12abc" fails on its trailing text,
	// and "NaN" or "+Inf" parse but fail isfinite.
	s.ok = end != text.c_str() && *end == '\0' && std::isfinite(s.value) &&
	    std::fabs(s.value) <= largest && std::isfinite(s.time) && s.time >= 0 && s.time <= latest;
	return s;
}

// Only error is set, so ok and series stay false and value and time stay 0.
static Reading
failed(const std::string &why)
{
	Reading r;
	r.error = why;
	return r;
}

static Reading
scalar_reading(const Json &result)
{
	// A scalar result is itself the [time, "value"] pair, not a list of series.
	const ApiSample s = sample_value(result);
	if (!s.ok)
		return failed("the scalar is not a number at a time");
	Reading r;
	r.value = s.value;
	r.time = s.time;
	// A scalar always counts as having matched, even when its value is 0.
	r.ok = r.series = true;
	return r;
}

/* An instant vector's series summed, at the time of the latest. */
static Reading
vector_reading(const Json &result)
{
	// With an empty vector the loop never runs, so the reading is ok with series false, value 0
	// and time 0.
	Reading r;
	for (const Json &series : result) {
		// One malformed series fails the whole reading, so a partial sum is never reported.
		const ApiSample s = series.is_object() && series.contains("value") ?
		    sample_value(series["value"]) : ApiSample{};
		if (!s.ok)
			return failed("a series of the vector has no number at a time as its value");
		r.value += s.value;
		// Series at times 100 and 105 give time 105, while their values add.
		r.time = std::max(r.time, s.time);
		r.series = true;
	}
	r.ok = true;
	return r;
}

Reading
parse_prometheus(const std::string &body)
{
	// Exceptions are off, so malformed JSON yields a discarded value that is tested for instead of
	// thrown.
	const Json j = Json::parse(body, nullptr, false);
	if (j.is_discarded() || !j.is_object() || !j.contains("status"))
		return failed("the answer is not from the Prometheus HTTP API");
	if (j["status"] != "success") {
		const auto text = [&](const char *key) {
			// A missing or non-string key gives empty text, so the message may read "Prometheus
			// says: : ".
			return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
		};
		return failed("Prometheus says: " + text("errorType") + ": " + text("error"));
	}
	// Without "data" a null stands in, which contains no key, so the answer ends at "holds no
	// result".
	const Json &data = j.contains("data") ? j["data"] : Json();
	const std::string type = data.contains("resultType") && data["resultType"].is_string() ?
	    data["resultType"].get<std::string>() : "";
	if (!data.contains("result"))
		return failed("the answer holds no result");
	const Json &result = data["result"];
	// Scalar is tested before the array check because a scalar result is also an array.
	if (type == "scalar")
		return scalar_reading(result);
	if (type != "vector" || !result.is_array())
		return failed("the query gives a " + (type.empty() ? std::string("strange") : type) +
		    " result; it must give a scalar or an instant vector");
	return vector_reading(result);
}

static bool
name_character(char c)
{
	// Letters, digits, '_', '-' and '.'; the cast keeps isalnum defined for bytes above 127.
	return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

std::string
expand_references(const std::string &text)
{
	std::string out;
	for (std::size_t i = 0; i < text.size(); i++) {
		// "$$(HOME)" thus yields the literal "$(HOME)", because the second '$' is consumed here.
		if (text.compare(i, 2, "$$") == 0) {
			out += '$';
			i++;
			continue;
		}
		// A "$(" with no later ')' is copied one character at a time, as plain text.
		const std::size_t close = text.compare(i, 2, "$(") == 0 ? text.find(')', i) : std::string::npos;
		if (close == std::string::npos) {
			out += text[i];
			continue;
		}
		const std::string name = text.substr(i + 2, close - i - 2);
		// An empty name, as in "$()", or one with a space, is not looked up and stays as written.
		bool valid = !name.empty();
		for (const char c : name)
			valid = valid && name_character(c);
		const char *value = valid ? std::getenv(name.c_str()) : nullptr;
		out += value != nullptr ? std::string(value) : text.substr(i, close - i + 1);
		// The loop's increment then steps past the ')'.
		i = close;
	}
	return out;
}

/* What an answer other than the one asked for says, where it is not the body's to say. */
static std::string
http_problem(const HttpClient &client, const HttpUrl &url, const HttpAnswer &answer)
{
	// A refusal explains more than a bare status code, so it is used when present.
	std::string refused = refusal(client, url, answer);
	if (!refused.empty())
		return refused;
	return "HTTP " + std::to_string(answer.status) + " from " + url_origin(url);
}

Reading
read_prometheus(const HttpClient &client, const HttpUrl &url, const std::string &query)
{
	HttpRequest request;
	// The URL's path prefixes the API route, so a server under a sub-path works, and the query is
	// percent-encoded into the target.
	request.target = url.path + "/api/v1/query?query=" + percent_encode(query);
	request.accept = "application/json";
	const HttpAnswer answer = http_request(client, url, request);
	if (!answer.ok)
		return failed(answer.error);
	std::string refused = refusal(client, url, answer);
	if (!refused.empty())
		return failed(refused);
	// The body is parsed whatever the status, since Prometheus puts its error object in non-200
	// answers.
	Reading r = parse_prometheus(answer.body);
	/* Prometheus's own error object says more than the status code. */
	if (!r.ok && answer.status != http_ok &&
	    r.error.compare(0, sizeof "Prometheus says" - 1, "Prometheus says") != 0)
		r.error = http_problem(client, url, answer) + ": " + r.error;
	return r;
}

Reading
read_scrape(const HttpClient &client, const HttpUrl &url, const Selector &selector)
{
	HttpRequest request;
	// An empty path becomes "/", and the URL's query is kept.
	request.target = (url.path.empty() ? "/" : url.path) + (url.query.empty() ? "" : "?" + url.query);
	/* As Prometheus asks, OpenMetrics first. */
	request.accept = "application/openmetrics-text;version=1.0.0,"
	    "application/openmetrics-text;version=0.0.1;q=0.75,"
	    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
	const HttpAnswer answer = http_request(client, url, request);
	if (!answer.ok)
		return failed(answer.error);
	// Unlike an API query, any status other than 200 fails here without the body being read.
	if (answer.status != http_ok)
		return failed(http_problem(client, url, answer));
	const PageSum sum = sum_selected(answer.body, selector);
	if (!sum.ok)
		return failed("the page of " + url_origin(url) + url.path + ": " + sum.error);
	Reading r;
	r.ok = true;
	// The page carries no timestamp, so the time is the local wall clock at the answer.
	r.series = sum.samples > 0;
	r.value = sum.value;
	r.time = clock_seconds(CLOCK_REALTIME);
	return r;
}

bool
parse_output(const std::string &out, double scale, double *value)
{
	// Output that is empty or all white space fails, leaving *value untouched.
	const std::size_t first = out.find_first_not_of(" \t\r\n");
	if (first == std::string::npos)
		return false;
	// Both ends are trimmed, so " 12.5\n" with scale 0.001 gives 0.0125, while "12 s" fails
	// because strtod must consume every character.
	const std::string text = out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
	char *end = nullptr;
	const double number = std::strtod(text.c_str(), &end);
	// strtod accepts "inf" and "nan"; isfinite turns those away.
	if (end != text.c_str() + text.size() || !std::isfinite(number))
		return false;
	*value = number * scale;
	return true;
}

/* The first line of text, shortened, for a message. */
static std::string
quoted(const std::string &text)
{
	// Only the text before the first newline is quoted, and past 60 characters it is cut with
	// "..." added.
	std::string line = text.substr(0, text.find('\n'));
	if (line.size() > quoted_output_max)
		line = line.substr(0, quoted_output_max) + "...";
	return "'" + line + "'";
}

/* Waits for the command; false when the time ran out or a signal came first. */
static bool
wait_command(pid_t pid, int *status, double timeout, const sigset_t &watched, int *signal)
{
	// The deadline is on the monotonic clock, so changes to the wall clock do not stretch or
	// shorten it.
	const double deadline = monotonic_seconds() + timeout;
	for (;;) {
		// Polling before each wait reaps a child that ended while no signal was pending.
		if (waitpid(pid, status, WNOHANG) == pid)
			return true;
		const double left = deadline - monotonic_seconds();
		if (left <= 0)
			return false;
		// A return of 0 or SIGCHLD loops back to waitpid; any other signal is handed back to the
		// caller.
		const int sig = take_signal(watched, left);
		if (sig != 0 && sig != SIGCHLD) {
			*signal = sig;
			return false;
		}
	}
}

Reading
read_command(const Command &command, const Signals &signals)
{
	// Output goes to memory files that are read only after the child has ended.
	const int out_fd = memfd_create("stdout", MFD_CLOEXEC);
	const int err_fd = memfd_create("stderr", MFD_CLOEXEC);
	const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	Reading r;
	std::string sh = "sh";
	std::string c = "-c";
	std::string text = command.text;
	// The strings are mutable copies because argv needs char pointers.
	char *const argv[] = {sh.data(), c.data(), text.data(), nullptr};
	// If any descriptor failed to open, spawn is skipped and pid -1 reports errno.
	const pid_t pid = out_fd < 0 || err_fd < 0 || in_fd < 0 ? -1 :
	    spawn({"/bin/sh", argv, environ, in_fd, out_fd, err_fd, &signals.mask, true});
	int status = 0;
	if (pid < 0) {
		r.error = std::string("cannot run the command: ") + std::strerror(errno);
	} else if (!wait_command(pid, &status, command.timeout, signals.watched, &r.signal)) {
		// The negative pid kills the command's whole process group, and waitpid then reaps the
		// shell; this path also runs when a watched signal ended the wait, with r.signal set.
		kill(-pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		r.error = "the command did not finish within " +
		    std::to_string(static_cast<int>(command.timeout)) + " s: " + command.text;
	} else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		// Only the first line of standard error goes into the message.
		const std::string err = fd_contents(err_fd);
		r.error = "the command " + std::string(WIFEXITED(status) ? "exited with status " +
		    std::to_string(WEXITSTATUS(status)) : "was killed by a signal") +
		    (err.empty() ? "" : ": " + err.substr(0, err.find('\n')));
	} else if (!parse_output(fd_contents(out_fd), command.scale, &r.value)) {
		r.error = "the command printed no number: " + quoted(fd_contents(out_fd));
	} else {
		r.ok = r.series = true;
		r.time = clock_seconds(CLOCK_REALTIME);
	}
	// Only descriptors that opened are closed, on every path.
	for (const int fd : {out_fd, err_fd, in_fd})
		if (fd >= 0)
			close(fd);
	return r;
}

} // namespace check_monitor
