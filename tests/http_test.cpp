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

}
