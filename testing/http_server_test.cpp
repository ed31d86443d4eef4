#include "testing/http_server.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace dovek_testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::vector<std::string> chunks;  // the chunk bodies, when the reply was chunked
};

// A plain client over one connection, so that keep-alive is exercised too.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  Reply send(http::verb method, std::string target, std::string body = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket_, req);

    Reply reply;
    http::response_parser<http::string_body> parser;
    std::function<size_t(uint64_t, std::string_view, boost::system::error_code&)> on_body =
        [&](uint64_t remain, std::string_view data, boost::system::error_code&) {
          if (reply.chunks.empty() || fresh_) reply.chunks.emplace_back();
          fresh_ = false;
          reply.chunks.back() += data;
          (void)remain;
          return data.size();
        };
    std::function<void(uint64_t, std::string_view, boost::system::error_code&)> on_header =
        [&](uint64_t, std::string_view, boost::system::error_code&) { fresh_ = true; };
    parser.on_chunk_header(on_header);
    parser.on_chunk_body(on_body);
    http::read(socket_, buffer_, parser);
    auto res = parser.release();
    reply.status = res.result_int();
    reply.content_type = std::string(res[http::field::content_type]);
    reply.body = res.body();
    if (reply.body.empty())
      for (const auto& c : reply.chunks) reply.body += c;
    return reply;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool fresh_ = false;
};

TEST(HttpServer, RoutesByMethodAndPathAndRecordsRequests) {
  HttpServer server;
  server.on("POST", "/v1/echo", [](const HttpRequest& r) {
    return HttpResponse::text(201,
                              r.method + " " + r.target + " " + r.header("content-type").value_or("-") + " " + r.body);
  });
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));

  Client client(server.port());
  Reply a = client.send(http::verb::post, "/v1/echo?x=1", "{}");
  EXPECT_EQ(a.status, 201u);
  EXPECT_EQ(a.content_type, "text/plain");
  EXPECT_EQ(a.body, "POST /v1/echo?x=1 application/json {}");

  Reply b = client.send(http::verb::get, "/v1/echo");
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
  const std::string big(3 * 1024 * 1024, 'x');
  EXPECT_EQ(client.send(http::verb::post, "/v1/big", big).body, "0 " + std::to_string(big.size()));
  EXPECT_EQ(client.send(http::verb::post, "/v1/big", "{}").body, "0 2");  // the same connection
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
  Reply r = client.send(http::verb::post, "/stream", "{}");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "text/event-stream");
  EXPECT_EQ(r.body, "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n");
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"}));
}

TEST(HttpServer, StopsWithAClientStillConnected) {
  auto server = std::make_unique<HttpServer>();
  Client client(server->port());
  server.reset();  // must not hang on the idle keep-alive connection
  SUCCEED();
}

}  // namespace
}  // namespace dovek_testing
