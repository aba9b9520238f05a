// SPDX-License-Identifier: ISC
#include "http.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <netdb.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

static constexpr int http_version = 11;
static constexpr int http_unauthorized = 401;
static constexpr int http_forbidden = 403;
static constexpr double milliseconds = 1000;

static constexpr char plain_scheme[] = "http://";
static constexpr char secure_scheme[] = "https://";

/* The length of the URL's scheme and its "://", or 0 for one not taken. */
static std::size_t
scheme_length(const std::string &url, bool *tls)
{
	*tls = url.compare(0, sizeof secure_scheme - 1, secure_scheme) == 0;
	if (*tls)
		return sizeof secure_scheme - 1;
	return url.compare(0, sizeof plain_scheme - 1, plain_scheme) == 0 ? sizeof plain_scheme - 1 : 0;
}

std::string
url_shown(const std::string &url)
{
	bool tls = false;
	const std::size_t from = scheme_length(url, &tls);
	if (from == 0)
		return url;
	/* A password may hold an unencoded '/': all up to the last '@' is hidden. */
	const std::size_t end = url.find_first_of("?#", from);
	const std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
	if (at == std::string::npos || at < from)
		return url;
	return url.substr(0, from) + url.substr(at + 1);
}

/* c is one of set's characters; strchr would also find the NUL that ends it. */
static bool
one_of(char c, const char *set)
{
	return c != '\0' && std::strchr(set, c) != nullptr;
}

static bool
hex_digit(char c)
{
	return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

static void
escape(unsigned char byte, std::string *out)
{
	static constexpr char hex[] = "0123456789ABCDEF";
	static constexpr unsigned nibble = 4;
	static constexpr unsigned low = 0xf;
	*out += '%';
	*out += hex[byte >> nibble];
	*out += hex[byte & low];
}

/*
 * A path or query with every byte RFC 3986 does not let stand there
 * percent-encoded: a space, a line break or a byte past ASCII can then
 * neither break the request line nor add a header.  A '%' already followed
 * by two hex digits stands.
 */
static std::string
encode_part(const std::string &text, const char *also)
{
	std::string out;
	for (std::size_t i = 0; i < text.size(); i++) {
		const char c = text[i];
		const auto byte = static_cast<unsigned char>(c);
		const bool escaped = c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) &&
		    hex_digit(text[i + 2]);
		if (escaped || std::isalnum(byte) != 0 || one_of(c, "-._~!$&'()*+,;=:@") || one_of(c, also))
			out += c;
		else
			escape(byte, &out);
	}
	return out;
}

/* A host as a name or an address, with an IPv6 address bracketed; false when it is neither. */
static bool
parse_host(const std::string &authority, std::string *host)
{
	if (!authority.empty() && authority.front() == '[') {
		if (authority.size() < 3 || authority.back() != ']')
			return false;
		*host = authority.substr(1, authority.size() - 2);
		return host->find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
	}
	*host = authority;
	for (const char c : authority) {
		if (std::isalnum(static_cast<unsigned char>(c)) == 0 && !one_of(c, "-._~"))
			return false;
	}
	return !authority.empty();
}

static bool
refuse(std::string *why, const char *what)
{
	*why = what;
	return false;
}

/* The host and the port, the scheme's where none is given. */
static bool
parse_authority(std::string authority, HttpUrl *out, std::string *why)
{
	static constexpr long port_max = 65535;
	out->port = out->tls ? "443" : "80";
	/* An IPv6 address is bracketed, and holds colons of its own. */
	const std::size_t bracket = authority.rfind(']');
	const std::size_t colon = authority.rfind(':');
	if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
		out->port = authority.substr(colon + 1);
		authority.erase(colon);
		const bool digits = !out->port.empty() && out->port.size() <= sizeof "65535" - 1 &&
		    out->port.find_first_not_of("0123456789") == std::string::npos;
		if (!digits || std::stol(out->port) < 1 || std::stol(out->port) > port_max)
			return refuse(why, "a port that is not a number from 1 to 65535 in the URL");
	}
	if (!parse_host(authority, &out->host))
		return refuse(why, "no host name or address in the URL");
	return true;
}

bool
parse_url(const std::string &url, HttpUrl *out, std::string *why, bool base)
{
	const std::size_t from = scheme_length(url, &out->tls);
	if (from == 0)
		return refuse(why, "not an http:// or https:// URL");
	if (url.find('#') != std::string::npos)
		return refuse(why, "a URL with a fragment ('#'), which is never sent to a server");
	const std::size_t question = url.find('?', from);
	if (question != std::string::npos && base)
		return refuse(why, "a query ('?') in the URL, under which the API's paths would be lost: "
		    "give the server's base URL");
	const std::string rest = url.substr(from, question == std::string::npos ? std::string::npos :
	    question - from);
	out->query = question == std::string::npos ? "" : encode_part(url.substr(question + 1), "/?");
	const std::size_t slash = rest.find('/');
	const std::string authority = rest.substr(0, slash);
	out->path = slash == std::string::npos ? "" : encode_part(rest.substr(slash), "/");
	while (!out->path.empty() && out->path.back() == '/')
		out->path.pop_back();
	/*
	 * User information comes before the port, and may hold colons of its
	 * own, or a '/' that ends the authority early: an '@' anywhere before
	 * the query is taken for it.
	 */
	if (rest.find('@') != std::string::npos)
		return refuse(why, "credentials in the URL would be on the command line: give them in a file");
	return parse_authority(authority, out, why);
}

std::string
url_origin(const HttpUrl &url)
{
	const bool v6 = url.host.find(':') != std::string::npos;
	return std::string(url.tls ? "https://" : "http://") + (v6 ? "[" : "") + url.host +
	    (v6 ? "]" : "") + ":" + url.port;
}

std::string
host_header(const HttpUrl &url)
{
	const bool v6 = url.host.find(':') != std::string::npos;
	std::string host = v6 ? "[" + url.host + "]" : url.host;
	if (url.port != (url.tls ? "443" : "80"))
		host += ":" + url.port;
	return host;
}

std::string
percent_encode(const std::string &text)
{
	std::string out;
	for (const char c : text) {
		const auto byte = static_cast<unsigned char>(c);
		if (std::isalnum(byte) != 0 || one_of(c, "-_.~"))
			out += c;
		else
			escape(byte, &out);
	}
	return out;
}

/* What a file names; why, when it cannot be had. */
struct Secret {
	std::string value, why;
};

/*
 * The first line of a file, without its end of line or trailing blanks;
 * reading stops past credential_max bytes, so that a device that never
 * ends, or a file of the wrong kind, is refused rather than read whole.
 */
static Secret
first_line(const std::string &path, const char *what)
{
	Secret line;
	std::FILE *in = std::fopen(path.c_str(), "re");
	if (in == nullptr) {
		line.why = std::string("cannot read the ") + what + " file " + path + ": " +
		    std::strerror(errno);
		return line;
	}
	int c = 0;
	while (line.value.size() <= credential_max && (c = std::getc(in)) != EOF && c != '\n')
		line.value += static_cast<char>(c);
	const bool unread = std::ferror(in) != 0;
	std::fclose(in);
	while (!line.value.empty() &&
	    std::isspace(static_cast<unsigned char>(line.value.back())) != 0)
		line.value.pop_back();
	const std::string file = std::string("the ") + what + " file " + path;
	if (unread)
		line.why = "cannot read " + file + ": " + std::strerror(errno);
	else if (line.value.size() > credential_max)
		line.why = file + " holds a line longer than " + std::to_string(credential_max) + " bytes";
	else if (line.value.empty())
		line.why = file + " is empty";
	for (const char ch : line.value) {
		if (line.why.empty() && std::iscntrl(static_cast<unsigned char>(ch)) != 0)
			line.why = file + " holds a control character in its first line";
	}
	if (!line.why.empty())
		line.value.clear();
	return line;
}

std::string
base64(const std::string &text)
{
	std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
	const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
	    static_cast<int>(text.size()));
	return {reinterpret_cast<const char *>(out.data()), static_cast<std::size_t>(n)};
}

/* The Authorization header's value, empty for none. */
static Secret
authorization(const HttpClient &client)
{
	if (!client.bearer_token_file.empty()) {
		Secret token = first_line(client.bearer_token_file, "bearer token");
		token.value = "Bearer " + token.value;
		return token;
	}
	if (client.basic_auth_file.empty())
		return {};
	Secret pair = first_line(client.basic_auth_file, "basic auth");
	if (pair.why.empty() && pair.value.find(':') == std::string::npos)
		pair.why = "the basic auth file " + client.basic_auth_file + " does not hold user:password";
	pair.value = "Basic " + base64(pair.value);
	return pair;
}

std::string
credentials_problem(const HttpClient &client)
{
	if (!client.ca_file.empty()) {
		std::FILE *in = std::fopen(client.ca_file.c_str(), "re");
		if (in == nullptr)
			return "cannot read the CA file " + client.ca_file + ": " + std::strerror(errno);
		std::fclose(in);
	}
	return authorization(client).why;
}

/* OpenSSL's reason for a certificate it did not accept, where it has one. */
static std::string
verify_problem(SSL *ssl)
{
	const long result = SSL_get_verify_result(ssl);
	if (result == X509_V_OK)
		return "";
	return std::string("the server's certificate was not accepted: ") +
	    X509_verify_cert_error_string(result);
}

/* What one exchange holds, from resolving the name to the answer. */
struct Exchange {
	asio::io_context io;
	tcp::resolver resolver{io};
	ssl::context tls{ssl::context::tls_client};
	beast::ssl_stream<beast::tcp_stream> stream{io, tls};
	http::request<http::string_body> request;
	http::response<http::string_body> response;
	beast::flat_buffer buffer;
	beast::error_code failure;
	std::string step;
	std::chrono::steady_clock::time_point deadline;
	bool secure = false;
};

/*
 * The steps are chained asynchronously, since only those heed the stream's
 * deadline; the first failure ends the chain and is kept.
 */
static bool
failed(Exchange &x, const beast::error_code &ec, const char *what)
{
	if (ec && !x.failure) {
		x.failure = ec;
		x.step = what;
	}
	return static_cast<bool>(ec);
}

static void
read_answer(Exchange &x)
{
	const auto done = [&x](const beast::error_code &ec, std::size_t) {
		failed(x, ec, "no answer from");
	};
	if (x.secure)
		http::async_read(x.stream, x.buffer, x.response, done);
	else
		http::async_read(beast::get_lowest_layer(x.stream), x.buffer, x.response, done);
}

static void
send(Exchange &x)
{
	const auto done = [&x](const beast::error_code &ec, std::size_t) {
		if (!failed(x, ec, "cannot send to"))
			read_answer(x);
	};
	if (x.secure)
		http::async_write(x.stream, x.request, done);
	else
		http::async_write(beast::get_lowest_layer(x.stream), x.request, done);
}

static void
connected(Exchange &x)
{
	if (!x.secure) {
		send(x);
		return;
	}
	x.stream.async_handshake(ssl::stream_base::client, [&x](const beast::error_code &ec) {
		if (!failed(x, ec, "TLS handshake failed with"))
			send(x);
	});
}

/*
 * The name lookup of one request, on a thread of its own: getaddrinfo
 * heeds no deadline, and a resolver that never answers must not hold the
 * check past its timeout.  The thread is left to finish on its own then;
 * what it shares with the caller lives as long as either needs it.
 */
struct Lookup {
	std::mutex lock;
	std::condition_variable finished;
	bool done = false;
	int error = 0;
	std::vector<tcp::endpoint> found;
};

static void
look_up(const std::shared_ptr<Lookup> &l, const std::string &host, const std::string &port)
{
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_ADDRCONFIG;
	addrinfo *list = nullptr;
	const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
	std::vector<tcp::endpoint> found;
	for (const addrinfo *a = list; error == 0 && a != nullptr; a = a->ai_next) {
		tcp::endpoint e;
		if (a->ai_addrlen > e.capacity())
			continue;
		std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
		e.resize(a->ai_addrlen);
		found.push_back(e);
	}
	if (list != nullptr)
		freeaddrinfo(list);
	const std::lock_guard<std::mutex> hold(l->lock);
	l->error = error;
	l->found = std::move(found);
	l->done = true;
	l->finished.notify_all();
}

/* The addresses of the URL's host, or none with why; by the deadline at the latest. */
static std::vector<tcp::endpoint>
resolve(const HttpUrl &url, std::chrono::steady_clock::time_point deadline, std::string *why)
{
	auto l = std::make_shared<Lookup>();
	try {
		std::thread(look_up, l, url.host, url.port).detach();
	} catch (const std::system_error &e) {
		*why = std::string("cannot resolve ") + url_origin(url) + ": " + e.what();
		return {};
	}
	std::unique_lock<std::mutex> hold(l->lock);
	if (!l->finished.wait_until(hold, deadline, [&l] { return l->done; })) {
		*why = "cannot resolve " + url_origin(url) + ": no answer within the timeout";
		return {};
	}
	if (l->error != 0)
		*why = "cannot resolve " + url_origin(url) + ": " + gai_strerror(l->error);
	else if (l->found.empty())
		*why = "cannot resolve " + url_origin(url) + ": no address";
	return l->found;
}

static void
start(Exchange &x, const std::vector<tcp::endpoint> &addresses)
{
	beast::tcp_stream &socket = beast::get_lowest_layer(x.stream);
	socket.expires_at(x.deadline);
	socket.async_connect(addresses, [&x](const beast::error_code &c, auto &&) {
		if (!failed(x, c, "cannot reach"))
			connected(x);
	});
}

/* Trust, the name to check the certificate against, and SNI; false with why. */
static bool
set_up_tls(Exchange &x, const HttpClient &client, const HttpUrl &url, std::string *why)
{
	beast::error_code ec;
	if (SSL_CTX_set_min_proto_version(x.tls.native_handle(), TLS1_2_VERSION) != 1 ||
	    SSL_set_min_proto_version(x.stream.native_handle(), TLS1_2_VERSION) != 1) {
		*why = "cannot ask for TLS 1.2 or later";
		return false;
	}
	/* The stream's own mode: it took the context's when it was made. */
	x.stream.set_verify_mode(ssl::verify_peer, ec);
	if (client.ca_file.empty())
		x.tls.set_default_verify_paths(ec);
	else
		x.tls.load_verify_file(client.ca_file, ec);
	if (ec) {
		*why = "cannot load the CA certificates " +
		    (client.ca_file.empty() ? std::string("of the system") : "in " + client.ca_file) +
		    ": " + ec.message();
		return false;
	}
	SSL *ssl = x.stream.native_handle();
	X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
	beast::error_code not_address;
	asio::ip::make_address(url.host, not_address);
	bool set = false;
	if (!not_address) {
		set = X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1;
	} else {
		X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
		set = X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) == 1 &&
		    SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1;
	}
	if (!set)
		*why = "cannot ask for " + url.host + " in the server's certificate";
	return set;
}

/*
 * The request itself once the deadline is set: the answer, or an error;
 * both empty when the deadline passed with the exchange still under way.
 */
static void
exchange(Exchange &x, const HttpUrl &url, const HttpRequest &request, const std::string &credentials,
    HttpAnswer *answer)
{
	x.request = {http::string_to_verb(request.method), request.target.empty() ? "/" :
	    request.target, http_version};
	x.request.set(http::field::host, host_header(url));
	x.request.set(http::field::user_agent, "cpuspend");
	if (!request.accept.empty())
		x.request.set(http::field::accept, request.accept);
	if (!credentials.empty())
		x.request.set(http::field::authorization, credentials);
	if (!request.content_type.empty())
		x.request.set(http::field::content_type, request.content_type);
	x.request.body() = request.body;
	x.request.prepare_payload();
	const std::vector<tcp::endpoint> addresses = resolve(url, x.deadline, &answer->error);
	if (addresses.empty())
		return;
	start(x, addresses);
	/* The stream's timer ends the exchange at the deadline; this only backs it. */
	x.io.run_until(x.deadline + std::chrono::seconds(1));
	const std::string where = url_origin(url);
	if (!x.io.stopped())
		return;
	if (x.failure == beast::error::timeout) {
		answer->error = x.step + " " + where + ": no answer within the timeout";
	} else if (x.failure) {
		const std::string verify = x.secure ? verify_problem(x.stream.native_handle()) : "";
		answer->error = x.step + " " + where + ": " +
		    (verify.empty() ? x.failure.message() : verify);
	} else {
		answer->ok = true;
		answer->status = static_cast<int>(x.response.result_int());
		answer->body = std::move(x.response.body());
		answer->content_type = std::string(x.response[http::field::content_type]);
	}
}

HttpAnswer
http_request(const HttpClient &client, const HttpUrl &url, const HttpRequest &request)
{
	HttpAnswer answer;
	const Secret credentials = authorization(client);
	answer.error = credentials.why;
	if (!answer.error.empty())
		return answer;
	/* One deadline for the whole request, from the name lookup to the answer. */
	const auto timeout = std::chrono::milliseconds(static_cast<long>(client.timeout * milliseconds));
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	try {
		Exchange x;
		x.deadline = deadline;
		x.secure = url.tls;
		if (x.secure && !set_up_tls(x, client, url, &answer.error))
			return answer;
		exchange(x, url, request, credentials.value, &answer);
	} catch (const std::exception &e) {
		/* Beast refuses what HTTP cannot carry by throwing. */
		answer = {};
		answer.error = "cannot ask " + url_origin(url) + ": " + e.what();
	}
	if (answer.ok || !answer.error.empty())
		return answer;
	char seconds[sizeof "-1.23457e-100"];
	std::snprintf(seconds, sizeof seconds, "%g", client.timeout);
	answer.error = "no answer from " + url_origin(url) + " within " + seconds + " s";
	return answer;
}

std::string
refusal(const HttpClient &client, const HttpUrl &url, const HttpAnswer &answer)
{
	if (answer.status != http_unauthorized && answer.status != http_forbidden)
		return "";
	const bool given = !client.bearer_token_file.empty() || !client.basic_auth_file.empty();
	return "HTTP " + std::to_string(answer.status) + " from " + url_origin(url) + ": " +
	    (given ? "the server refused the credentials" :
	    "the server asks for credentials: give --bearer-token-file or --basic-auth-file");
}
