// SPDX-License-Identifier: ISC
/*
 * The HTTP client against a server on loopback that records what it was
 * sent: the Host header and the request line as RFC 9110 wants them, one
 * deadline for a server that never answers, and credential files that are
 * too long, never end or hold a control character refused before a
 * request is made.
 */

#include "http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* One connection taken on a loopback port; what it was sent, and an answer unless silent. */
class Server {
public:
	explicit Server(int family, bool silent = false) : silent_(silent)
	{
		fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_storage a{};
		socklen_t size = 0;
		if (family == AF_INET6) {
			auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
			in6->sin6_family = AF_INET6;
			in6->sin6_addr = in6addr_loopback;
			size = sizeof *in6;
		} else {
			auto *in = reinterpret_cast<sockaddr_in *>(&a);
			in->sin_family = AF_INET;
			in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			size = sizeof *in;
		}
		if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), size) != 0 || listen(fd_, 1) != 0 ||
		    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size) != 0) {
			if (fd_ >= 0)
				close(fd_);
			fd_ = -1;
			return;
		}
		port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port :
		    reinterpret_cast<sockaddr_in *>(&a)->sin_port);
		thread_ = std::thread([this] { serve(); });
	}

	~Server()
	{
		if (fd_ >= 0)
			shutdown(fd_, SHUT_RDWR);
		if (thread_.joinable())
			thread_.join();
		if (fd_ >= 0)
			close(fd_);
	}

	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	[[nodiscard]] bool up() const { return fd_ >= 0; }
	[[nodiscard]] std::string port() const { return std::to_string(port_); }

	/* The request's head, once the client is done. */
	std::string
	head()
	{
		if (thread_.joinable())
			thread_.join();
		return head_;
	}

private:
	void
	serve()
	{
		const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (c < 0)
			return;
		char buffer[4096];
		ssize_t n = 0;
		while (head_.find("\r\n\r\n") == std::string::npos && (n = read(c, buffer, sizeof buffer)) > 0)
			head_.append(buffer, static_cast<std::size_t>(n));
		if (silent_) {
			/* Held open, unanswered, until the client gives up. */
			while (read(c, buffer, sizeof buffer) > 0) {
			}
		} else {
			const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
			(void)!write(c, answer, sizeof answer - 1);
		}
		close(c);
	}

	int fd_ = -1;
	unsigned short port_ = 0;
	bool silent_;
	std::string head_;
	std::thread thread_;
};

/* Host is the host and the port, an IPv6 address bracketed; the path is sent encoded. */
TEST(Http, HostAndRequestLineAsSent)
{
	struct Case {
		int family;
		const char *host, *path, *line;
	};
	const Case cases[] = {
	    {AF_INET, "127.0.0.1", "/a b/\r\nX-Injected: 1", "GET /a%20b/%0D%0AX-Injected:%201 HTTP/1.1\r\n"},
	    {AF_INET6, "[::1]", "/metrics", "GET /metrics HTTP/1.1\r\n"},
	};
	for (const Case &c : cases) {
		Server server(c.family);
		if (!server.up()) {
			std::printf("no %s on loopback here: that case is skipped\n", c.host);
			continue;
		}
		HttpUrl url;
		std::string why;
		const std::string given = std::string("http://") + c.host + ":" + server.port() + c.path;
		ASSERT_TRUE(parse_url(given, &url, &why, false)) << why;
		HttpRequest request;
		request.target = url.path;
		const HttpAnswer answer = http_request(HttpClient{}, url, request);
		EXPECT_TRUE(answer.ok) << answer.error;
		EXPECT_EQ(answer.body, "ok");
		const std::string head = server.head();
		EXPECT_EQ(head.substr(0, head.find('\n') + 1), c.line) << head;
		EXPECT_NE(head.find(std::string("\r\nHost: ") + c.host + ":" + server.port() + "\r\n"),
		    std::string::npos) << head;
		EXPECT_EQ(head.find("X-Injected: 1\r\n"), std::string::npos) << head;
	}
}

/* A server that takes the request and never answers ends the request at its deadline. */
TEST(Http, OneDeadlineForAServerThatNeverAnswers)
{
	Server server(AF_INET, true);
	ASSERT_TRUE(server.up());
	HttpUrl url;
	std::string why;
	ASSERT_TRUE(parse_url("http://127.0.0.1:" + server.port(), &url, &why)) << why;
	HttpClient client;
	client.timeout = 0.5;
	const auto from = std::chrono::steady_clock::now();
	const HttpAnswer answer = http_request(client, url, HttpRequest{});
	const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
	EXPECT_FALSE(answer.ok);
	EXPECT_NE(answer.error.find("within"), std::string::npos) << answer.error;
	/* Not before the deadline, and not hung: a loaded or emulated machine gets room. */
	EXPECT_GE(took.count(), 0.45);
	EXPECT_LT(took.count(), 5.0);
}

std::string
temporary(const std::string &content)
{
	char path[] = "/tmp/cpuspend-credential.XXXXXX";
	const int fd = mkstemp(path);
	if (fd < 0)
		return "";
	(void)!write(fd, content.data(), content.size());
	close(fd);
	return path;
}

/* A credential is one short line of text; anything else is refused, naming the file. */
TEST(Http, CredentialFilesBounded)
{
	struct Case {
		const char *what;
		std::string content; /* for a file made here; path when empty */
		const char *path, *problem;
		bool bearer;
	};
	const Case cases[] = {
	    {"a token", "t0ken\n", "", "", true},
	    {"a token of the bound", std::string(credential_max, 't') + "\r\n", "", "", true},
	    {"a pair", "alice:s3cret\n", "", "", false},
	    {"100 kB", std::string(100000, 't'), "", "longer than 16384 bytes", true},
	    {"one byte past the bound", std::string(credential_max + 1, 't'), "", "longer than", true},
	    {"/dev/zero", "", "/dev/zero", "longer than 16384 bytes", true},
	    {"an escape", "t\033[2Jx\n", "", "a control character", true},
	    {"a tab in a pair", "alice:s3\tcret\n", "", "a control character", false},
	    {"no colon", "alice\n", "", "does not hold user:password", false},
	    {"empty", "\n", "", "is empty", true},
	    {"a directory", "", "/", "cannot read", true},
	    {"missing", "", "/nonexistent/token", "cannot read", true},
	};
	for (const Case &c : cases) {
		const std::string path = c.content.empty() ? c.path : temporary(c.content);
		ASSERT_NE(path, "") << c.what;
		HttpClient client;
		(c.bearer ? client.bearer_token_file : client.basic_auth_file) = path;
		const std::string problem = credentials_problem(client);
		if (*c.problem == '\0') {
			EXPECT_EQ(problem, "") << c.what;
		} else {
			EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
			EXPECT_NE(problem.find(path), std::string::npos) << c.what << ": " << problem;
			EXPECT_EQ(problem.find('\n'), std::string::npos) << c.what;
			EXPECT_EQ(problem.find("s3"), std::string::npos) << c.what;
		}
		if (!c.content.empty())
			std::remove(path.c_str());
	}
}

TEST(Url, EncodingAndParts)
{
	EXPECT_EQ(percent_encode("sum(x{a=\"b c\"})/2~-_."), "sum%28x%7Ba%3D%22b%20c%22%7D%29%2F2~-_.");
	/* A NUL is a byte like any other, not the end of a list of those let stand. */
	EXPECT_EQ(percent_encode(std::string("a\0b", 3)), "a%00b");
	struct Case {
		const char *url;
		bool ok;
		const char *host, *port, *path;
		bool tls;
	};
	const Case cases[] = {
	    {"http://127.0.0.1:9090", true, "127.0.0.1", "9090", "", false},
	    {"http://prometheus.monitoring.svc/", true, "prometheus.monitoring.svc", "80", "", false},
	    {"http://h:9090/prometheus/", true, "h", "9090", "/prometheus", false},
	    {"http://[::1]:9090", true, "::1", "9090", "", false},
	    {"https://h", true, "h", "443", "", true},
	    {"https://thanos-querier.openshift-monitoring.svc:9091/", true,
	        "thanos-querier.openshift-monitoring.svc", "9091", "", true},
	    {"https://[::1]:9256/metrics", true, "::1", "9256", "/metrics", true},
	    /* A path is sent percent-encoded: no space or line break reaches the request line. */
	    {"http://h/a b/c%2Fd/\r\nX-Injected: 1", true, "h", "80", "/a%20b/c%2Fd/%0D%0AX-Injected:%201",
	        false},
	    {"http://h/\xc3\xa9t\xc3\xa9/", true, "h", "80", "/%C3%A9t%C3%A9", false},
	    {"https://user:secret@h", false, "", "", "", false},
	    {"https://alice:s3cret@gw:9091/", false, "", "", "", false},
	    {"http://alice:s3cret@[::1]/", false, "", "", "", false},
	    /* A '/' in a password ends the authority early; the port and host before it are not taken. */
	    {"https://alice:1234/s3cret@gw/", false, "", "", "", false},
	    {"ftp://h", false, "", "", "", false},
	    {"h:9090", false, "", "", "", false},
	    {"http://:9090", false, "", "", "", false},
	    {"http://h:x", false, "", "", "", false},
	    {"http://h:0", false, "", "", "", false},
	    {"http://h:65536", false, "", "", "", false},
	    {"http://h:0000080", false, "", "", "", false},
	    {"http://[::1", false, "", "", "", false},
	    {"http://[h]:1", false, "", "", "", false},
	    {"http://h h:1", false, "", "", "", false},
	    {"http://h\r\nX: y/", false, "", "", "", false},
	    /* A base URL: the API's path would follow a query or a fragment. */
	    {"http://h:9090/?x=1", false, "", "", "", false},
	    {"http://h:9090/prometheus#top", false, "", "", "", false},
	};
	for (const Case &c : cases) {
		HttpUrl url;
		std::string why;
		EXPECT_EQ(parse_url(c.url, &url, &why), c.ok) << c.url;
		if (!c.ok) {
			EXPECT_NE(why, "") << c.url;
			EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
			if (std::string(c.url).find("s3cret") != std::string::npos) {
				EXPECT_NE(why.find("credentials"), std::string::npos) << c.url << ": " << why;
			}
			continue;
		}
		EXPECT_EQ(url.host, c.host) << c.url;
		EXPECT_EQ(url.port, c.port) << c.url;
		EXPECT_EQ(url.path, c.path) << c.url;
		EXPECT_EQ(url.tls, c.tls) << c.url;
	}
	/* Found by fuzz_url: a NUL in the path went into the request line as it was. */
	HttpUrl page;
	std::string why;
	const char nul[] = "http://190/p\0\x15.0heus/";
	ASSERT_TRUE(parse_url(std::string(nul, sizeof nul - 1), &page, &why)) << why;
	EXPECT_EQ(page.path, "/p%00%15.0heus");
	/* An exporter's page may be asked for with a query, never a fragment. */
	ASSERT_TRUE(parse_url("http://h:9256/metrics?collect[]=cpu&x=a b", &page, &why, false)) << why;
	EXPECT_EQ(page.path, "/metrics");
	EXPECT_EQ(page.query, "collect%5B%5D=cpu&x=a%20b");
	EXPECT_FALSE(parse_url("http://h/metrics#x", &page, &why, false));
}

TEST(Url, WhatMessagesAndHeadersShow)
{
	const std::pair<const char *, const char *> shown[] = {
	    {"https://alice:s3cret@gw:9091/x", "https://gw:9091/x"},
	    {"http://a@b:c@[::1]:1/p?q@r", "http://[::1]:1/p?q@r"},
	    {"https://alice:pa/ss@gw/x", "https://gw/x"},
	    {"http://h/m?q=a@b", "http://h/m?q=a@b"},
	    {"not a url", "not a url"},
	};
	for (const auto &[given, want] : shown)
		EXPECT_EQ(url_shown(given), want) << given;
	const std::pair<const char *, const char *> hosts[] = {
	    {"http://127.0.0.1:19852/", "127.0.0.1:19852"},
	    {"http://[::1]:19853", "[::1]:19853"},
	    {"http://h", "h"},
	    {"http://h:80", "h"},
	    {"https://h:443", "h"},
	    {"https://h:80", "h:80"},
	    {"https://[fe80::1]", "[fe80::1]"},
	};
	for (const auto &[given, want] : hosts) {
		HttpUrl url;
		std::string why;
		ASSERT_TRUE(parse_url(given, &url, &why)) << given << ": " << why;
		EXPECT_EQ(host_header(url), want) << given;
	}
}

}
