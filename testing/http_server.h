#pragma once

// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: handlers per method and path answer with
// a status, headers and a body, or stream the body in chunks. It runs on its own thread from
// construction to destruction.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovek_testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  HttpHeaders headers;
  std::string body;
  size_t body_size = 0;  // of the body as received, also when the log keeps no body

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpChunk {
  std::string data;
  std::chrono::microseconds delay{0};  // waited before the chunk is sent
};

// The chunks of a body that the test writes while the response is out: the server sends each
// as it comes, and ends the body once the feed has ended and every chunk is out. Any thread may
// push.
class HttpFeed {
 public:
  void push(std::string data);
  void end();
  // For the server: the next chunk, or none (`ended` tells whether more may come).
  std::optional<std::string> take(bool& ended);

 private:
  std::mutex mu_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
};

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers;
  std::string body;
  size_t body_size = 0;  // of the body as received, also when the log keeps no body
  // When set, the body is sent with chunked transfer encoding, one chunk per entry, flushed
  // one by one; `body` is ignored.
  std::optional<std::vector<HttpChunk>> chunks;
  // When set, called on the server's thread with a chunk's index just before the chunk is
  // written, for a latency measurement that starts at the write.
  std::function<void(size_t)> on_chunk_write;
  // When set (and `chunks` not), the body is chunked and comes from the feed.
  std::shared_ptr<HttpFeed> feed;

  static HttpResponse text(unsigned status, std::string body, std::string content_type = "text/plain");
  static HttpResponse streamed(std::vector<HttpChunk> chunks, std::string content_type = "text/event-stream");
  static HttpResponse fed(std::shared_ptr<HttpFeed> feed, std::string content_type);
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  HttpServer();
  // Listens on that port of 127.0.0.1; 0 picks a free one.
  explicit HttpServer(uint16_t port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes a method and an exact path to a handler; a later route for the same pair replaces
  // the earlier one. Unrouted requests get 404, a handler that throws 500. Handlers run on the
  // server's thread.
  void on(std::string method, std::string path, Handler handler);
  // Routes every path that begins with `prefix` and has no exact route; the longest prefix wins.
  void on_prefix(std::string method, std::string prefix, Handler handler);

  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Every request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // How many requests arrived so far.
  size_t request_count() const;
  // Off: bodies are counted and dropped as they arrive, so that handlers and the log see none
  // (`body` empty, `body_size` kept), for long runs whose requests would otherwise pile up in
  // memory. Applies to connections opened afterwards. On by default.
  void record_bodies(bool on);
  // On: each connection opened afterwards is served on a thread of its own, so that many
  // streams at full speed go out at once rather than one write at a time; handlers then run on
  // those threads, several at once. Off by default.
  void thread_per_connection(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_testing
