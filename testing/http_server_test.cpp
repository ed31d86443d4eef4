/*
 * Tests HttpServer over real loopback sockets with a small blocking client. A test registers
 * handlers, connects a Client to the port the server reports, and compares the parsed Reply, in
 * some tests the request log too. Client::send writes one request and reads its whole reply before
 * it returns, taking lines and counted bytes from a buffer that lives as long as the connection.
 * Bytes that arrive past the end of one reply therefore stay for the next. Some tests destroy the
 * server while clients are still connected, to show that stopping does not wait for them.
 */
#include "testing/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "text/ascii.h"

namespace dovek_testing {
namespace {

struct Reply {
  unsigned status = 0;
  std::string content_type;
  // For a chunked reply this is the chunks joined in order, so a test can check the content and
  // the framing separately.
  std::string body;
  std::vector<std::string> chunks;  // the chunk bodies, when the reply was chunked
};

// A plain client over one connection, so that keep-alive is exercised too. On plain sockets: an
// HTTP library's client costs this file most of its compile time. It reads strictly and throws on
// anything a reply must not hold: a status line, headers, then a body by Content-Length or in
// chunks.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to the server");
  }
  ~Client() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Requests on one client must follow one another: the reply is read to its last byte here, which
  // leaves the buffer at the start of the next one.
  Reply send(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    // A POST states its length even when the body is empty ("Content-Length: 0"); a GET without a
    // body sends no length at all.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    // The kernel may take only part of a large request, so the loop goes on from the first unsent
    // byte. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
    // end the test program.
    for (size_t sent = 0; sent < req.size();) {
      ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("cannot send the request");
      sent += static_cast<size_t>(n);
    }

    Reply reply;
    const std::string status_line = line();
    // In "HTTP/1.1 200 OK" the version fills positions 0 to 7, the space is at 8 and the code at 9
    // to 11, hence the minimum of 12 characters.
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12 || status_line[8] != ' ')
      throw std::runtime_error("bad status line: " + status_line);
    reply.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
    // Unset means that no Content-Length came, which is an error further down; a length of 0 is a
    // valid empty body.
    std::optional<size_t> length;
    bool chunked = false;
    for (std::string h = line(); !h.empty(); h = line()) {
      size_t colon = h.find(':');
      if (colon == std::string::npos || colon == 0) throw std::runtime_error("bad header: " + h);
      // Header names do not depend on case, so they are lowered once and compared with lower-case
      // literals.
      std::string name = dovek_text::to_ascii_lower(h.substr(0, colon));
      std::string value(dovek_text::trim_chars(std::string_view(h).substr(colon + 1), " "));
      if (name == "content-type") reply.content_type = value;
      if (name == "content-length") length = std::stoul(value);
      if (name == "transfer-encoding") chunked = dovek_text::to_ascii_lower(value) == "chunked";
    }
    // Chunked framing is tested first, so it wins over a Content-Length in the same reply.
    if (chunked) {
      for (;;) {
        const std::string size_line = line();
        size_t used = 0;
        // Chunk sizes are hexadecimal: "1a;x" gives 26 with `used` at 2, where the ';' starts an
        // extension that is ignored. On a line without leading digits stoul itself throws.
        const size_t size = std::stoul(size_line, &used, 16);
        if (used == 0 || (used < size_line.size() && size_line[used] != ';'))
          throw std::runtime_error("bad chunk size: " + size_line);
        if (size == 0) break;
        reply.chunks.push_back(take(size));
        // The CRLF that closes a chunk's data reads as an empty line; anything else means that the
        // stated size was wrong.
        if (!line().empty()) throw std::runtime_error("a chunk does not end its line");
      }
      // After the zero chunk come optional trailer lines and a blank line. They must be consumed,
      // or the next reply on this connection would start with them.
      while (!line().empty()) {
      }
      for (const auto& c : reply.chunks) reply.body += c;
    } else if (length) {
      reply.body = take(*length);
    } else {
      throw std::runtime_error("a reply without a length on a kept connection");
    }
    return reply;
  }

 private:
  // Reads more into the buffer; throws at the end of the stream.
  void fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // 0 means that the peer closed the connection and a negative value is an error; in both cases
    // the reply can no longer be completed.
    if (n <= 0) throw std::runtime_error("the connection ended inside a reply");
    buffer_.append(chunk, static_cast<size_t>(n));
  }

  // One line without its CRLF.
  std::string line() {
    // Each search starts again at the front of the buffer, so a CRLF split between two reads is
    // still found.
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) fill();
    std::string l = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return l;
  }

  // Exactly n bytes, reading more until they are there; what follows them stays in the buffer.
  std::string take(size_t n) {
    while (buffer_.size() < n) fill();
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  int fd_;
  std::string buffer_;
};

TEST(HttpServer, RoutesByMethodAndPathAndRecordsRequests) {
  HttpServer server;
  server.on("POST", "/v1/echo", [](const HttpRequest& r) {
    return HttpResponse::text(201,
                              r.method + " " + r.target + " " + r.header("content-type").value_or("-") + " " + r.body);
  });
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));

  Client client(server.port());
  Reply a = client.send("POST", "/v1/echo?x=1", "{}");
  EXPECT_EQ(a.status, 201u);
  EXPECT_EQ(a.content_type, "text/plain");
  // The route matched without the query, while the handler still sees the full target with "?x=1".
  EXPECT_EQ(a.body, "POST /v1/echo?x=1 application/json {}");

  // The path is known but only for POST, so the server answers 404 itself. The request still
  // enters the log, as the count of 2 below shows.
  Reply b = client.send("GET", "/v1/echo");
  EXPECT_EQ(b.status, 404u);
  EXPECT_EQ(b.body, "no handler for GET /v1/echo\n");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/v1/echo");
  EXPECT_EQ(log[0].body, "{}");
  EXPECT_EQ(log[1].method, "GET");
}

// A long run's requests are counted, not kept: neither the handler nor the log holds a body.
TEST(HttpServer, BodiesDroppedWhenNotRecorded) {
  HttpServer server;
  server.record_bodies(false);
  server.on("POST", "/v1/big", [](const HttpRequest& r) {
    return HttpResponse::text(200, std::to_string(r.body.size()) + " " + std::to_string(r.body_size));
  });
  Client client(server.port());
  // 3 MiB is above the parser's default limit of 1 MB, so the request passes only with the raised
  // limit set in http_wire.cpp.
  const std::string big(3 * 1024 * 1024, 'x');
  EXPECT_EQ(client.send("POST", "/v1/big", big).body, "0 " + std::to_string(big.size()));
  // The count starts again for each request: 2 here, not 3145730.
  EXPECT_EQ(client.send("POST", "/v1/big", "{}").body, "0 2");  // the same connection
  auto log = server.requests();
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(log[0].body.empty());
  EXPECT_EQ(log[0].body_size, big.size());
}

TEST(HttpServer, StreamsChunkedBodies) {
  HttpServer server;
  server.on("POST", "/stream", [](const HttpRequest&) {
    return HttpResponse::streamed(
        {{"data: 1\n\n"}, {"data: 2\n\n", std::chrono::milliseconds(5)}, {"data: [DONE]\n\n"}});
  });
  Client client(server.port());
  Reply r = client.send("POST", "/stream", "{}");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "text/event-stream");
  EXPECT_EQ(r.body, "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n");
  // Three parts must arrive as three chunks, neither merged nor split; the joined body above could
  // not show that.
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"}));
}

// Connections on threads of their own are served at once: a handler that waits for another
// connection's request does not hold that request back, and the server stops with both still open.
TEST(HttpServer, ServesEachConnectionOnAThreadOfItsOwn) {
  // Held by pointer so that the test can destroy the server while both clients are still
  // connected.
  auto server = std::make_unique<HttpServer>();
  server->thread_per_connection(true);
  std::atomic<bool> second_seen{false};
  server->on("POST", "/first", [&](const HttpRequest&) {
    // The deadline keeps the test from hanging. A server that took one connection at a time would
    // leave this handler waiting for ten seconds and then answer "alone", which fails the check
    // below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!second_seen.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return HttpResponse::text(200, second_seen.load() ? "after the second" : "alone");
  });
  server->on("POST", "/second", [&](const HttpRequest&) {
    second_seen.store(true);
    return HttpResponse::streamed({{"data: 1\n\n"}, {"data: [DONE]\n\n"}});
  });
  // Either request may reach its handler first: if the second does, the flag is already set and
  // the first handler answers at once.
  Client first(server->port()), second(server->port());
  Reply a;
  std::thread waiting([&] { a = first.send("POST", "/first", "{}"); });
  EXPECT_EQ(second.send("POST", "/second", "{}").body, "data: 1\n\ndata: [DONE]\n\n");
  // The thread writes `a`, so it may be read only after the join.
  waiting.join();
  EXPECT_EQ(a.body, "after the second");
  // The handlers refer to second_seen, which is declared after the server and so would be
  // destroyed before it; the reset ends the server first.
  server.reset();
}

TEST(HttpServer, StopsWithAClientStillConnected) {
  auto server = std::make_unique<HttpServer>();
  Client client(server->port());
  server.reset();  // must not hang on the idle keep-alive connection
  SUCCEED();
}

}  // namespace
}  // namespace dovek_testing
