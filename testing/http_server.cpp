#include "testing/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "testing/http_wire.h"
#include "text/ascii.h"

namespace dovek_testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (dovek_text::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

HttpResponse HttpResponse::text(unsigned status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Status stays at its default of 200. An empty vector still counts as chunks being set, so the
// client then gets a chunked body with nothing but its last chunk.
HttpResponse HttpResponse::streamed(std::vector<HttpChunk> chunks, std::string content_type) {
  HttpResponse r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.chunks = std::move(chunks);
  return r;
}

HttpResponse HttpResponse::fed(std::shared_ptr<HttpFeed> feed, std::string content_type) {
  HttpResponse r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.feed = std::move(feed);
  return r;
}

void HttpFeed::push(std::string data) {
  std::lock_guard lock(mu_);
  chunks_.push_back(std::move(data));
}

// Chunks already queued are still delivered, because take reports the end only when the queue is
// empty as well.
void HttpFeed::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

// Never blocks, and has three outcomes. After push("a") and end(), the first call returns "a" with
// `ended` false and the second returns none with `ended` true. None with `ended` false means
// nothing is queued yet and the caller should look again later.
std::optional<std::string> HttpFeed::take(bool& ended) {
  std::lock_guard lock(mu_);
  ended = ended_ && chunks_.empty();
  if (chunks_.empty()) return std::nullopt;
  std::string out = std::move(chunks_.front());
  chunks_.pop_front();
  return out;
}

struct HttpServer::Impl {
  // One open connection; closed from the server thread when the server stops.
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io), timer(io) {}
    // On a context of its own, which it keeps alive while its socket and timer live.
    explicit Conn(std::shared_ptr<asio::io_context> own_io) : own(std::move(own_io)), socket(*own), timer(*own) {}
    // Null for a connection on the server's shared context. It must stay declared before the
    // socket and timer: they are built from it, and members are destroyed in reverse order, so the
    // context outlives them.
    std::shared_ptr<asio::io_context> own;
    tcp::socket socket;
    asio::steady_timer timer;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;

  // It also guards prefix_routes and the two switches below.
  mutable std::mutex mu;  // guards routes and log
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::pair<std::string, std::string>, Handler> prefix_routes;
  std::vector<HttpRequest> log;
  bool record_bodies = true;
  bool thread_per_connection = false;

  std::set<std::shared_ptr<Conn>> conns;  // touched only on the server thread
  // The threads of connections served on their own, joined once the server thread has ended.
  std::vector<std::thread> conn_threads;  // touched only on the server thread
  // Set on the server thread when the server stops: a delay that begins after the stop's
  // cancellation would otherwise hold the server thread, and the destructor, for its whole length.
  std::atomic<bool> stopping = false;

  explicit Impl(uint16_t wanted) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), wanted);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Read back from the socket, since a wanted port of 0 lets the system choose one.
    port = acceptor.local_endpoint().port();
    // Spawned before the thread starts, so that run() finds work; with none it would return at
    // once.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // The acceptor and conns are in use on the server thread, so the closing runs there and not on
    // the destroying thread.
    asio::post(io, [this] {
      boost::system::error_code ec;
      stopping = true;
      acceptor.close(ec);
      for (const auto& c : conns) {
        // Holding `c` by value keeps the connection alive until the closure has run, even if serve
        // has ended and dropped it from conns meanwhile.
        auto close = [c] {
          boost::system::error_code ignored;
          c->socket.close(ignored);
          c->timer.cancel();
        };
        // A connection with its own context has its socket and timer in use on another thread, so
        // they are closed there.
        if (c->own) asio::post(*c->own, close);
        else close();
      }
    });
    // This join comes first because the accept loop may add to conn_threads until the server
    // thread ends.
    thread.join();
    for (auto& t : conn_threads) t.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto conn = std::make_shared<Conn>(io);
      boost::system::error_code ec;
      co_await acceptor.async_accept(conn->socket, asio::redirect_error(asio::use_awaitable, ec));
      // The server may have stopped between the accept and this resumption.
      if (ec || !acceptor.is_open()) co_return;
      bool own_thread = false;
      {
        std::lock_guard lock(mu);
        own_thread = thread_per_connection;
      }
      if (own_thread) {
        // A socket is tied to the context it was created on, so its descriptor is released from
        // the shared one and adopted by a new socket on the connection's own context.
        auto moved = std::make_shared<Conn>(std::make_shared<asio::io_context>());
        const int fd = conn->socket.release(ec);
        if (ec) continue;
        moved->socket.assign(tcp::v4(), fd, ec);
        if (ec) continue;
        conn = std::move(moved);
      }
      // Each chunk goes out as it is written, as a model gateway's server sends it, and not held
      // back until the reader acknowledges the one before.
      conn->socket.set_option(tcp::no_delay(true), ec);
      conns.insert(conn);
      if (!conn->own) {
        asio::co_spawn(io, serve(conn), asio::detached);
        continue;
      }
      // The coroutine is queued before the thread calls run(), which returns once serve has
      // finished and no work is left; that ends the thread.
      asio::co_spawn(*conn->own, serve(conn), asio::detached);
      conn_threads.emplace_back([own = conn->own] { own->run(); });
    }
  }

  HttpResponse dispatch(const HttpRequest& req) {
    // The handler is copied under the lock and called after it is released, so it may call back
    // into the server, for example on() or requests(), without deadlock.
    Handler h;
    {
      std::lock_guard lock(mu);
      if (record_bodies) {
        log.push_back(req);
      } else {
        HttpRequest head{.method = req.method,
                         .target = req.target,
                         .path = req.path,
                         .headers = req.headers,
                         .body = {},
                         .body_size = req.body_size};
        log.push_back(std::move(head));
      }
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) {
        h = it->second;
      } else {
        size_t longest = 0;
        for (const auto& [key, handler] : prefix_routes) {
          // For /v1/models/x, the prefixes /v1 (3) and /v1/models (10) both match and the second
          // wins. The comparison is >= so that an empty prefix, of length 0, can match too.
          if (key.first == req.method && req.path.starts_with(key.second) && key.second.size() >= longest) {
            longest = key.second.size();
            h = handler;
          }
        }
      }
    }
    if (!h) return HttpResponse::text(404, "no handler for " + req.method + " " + req.path + "\n");
    try {
      return h(req);
    } catch (const std::exception& e) {
      return HttpResponse::text(500, std::string("handler failed: ") + e.what() + "\n");
    }
  }

  // The bytes are parsed and put together in http_wire.cpp; this side only moves them.
  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    // Lives across requests, so bytes the reader leaves after one request are offered to it again
    // for the next.
    std::string buffered;
    bool keep_bodies = false;
    {
      std::lock_guard lock(mu);
      keep_bodies = record_bodies;
    }
    http_wire::RequestReader reader(keep_bodies);
    boost::system::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
      http_wire::RequestReader::Status status;
      // The reader is fed before the socket is read, so a request that is already buffered is
      // answered without waiting for more input.
      while ((status = reader.feed(buffered)) == http_wire::RequestReader::Status::need_more) {
        char incoming[64 * 1024];
        const size_t n = co_await conn->socket.async_read_some(asio::buffer(incoming), tok);
        if (ec) break;
        buffered.append(incoming, n);
      }
      // A closed connection or a request the reader does not accept ends the loop without an
      // answer.
      if (ec || status != http_wire::RequestReader::Status::done) break;

      http_wire::ParsedRequest in = reader.take();
      HttpResponse out = dispatch(in.request);
      const bool keep_alive = in.keep_alive;

      if (!out.chunks && out.feed) {
        // Kept in a named local because asio::buffer only points at the bytes, which must stay
        // valid until the write completes. The same holds for the other writes here.
        const std::string head = http_wire::chunked_head(out, in.version, keep_alive);
        co_await asio::async_write(conn->socket, asio::buffer(head), tok);
        // The feed is looked at every few milliseconds: the test's threads push into it.
        while (!ec && !stopping) {
          bool ended = false;
          auto chunk = out.feed->take(ended);
          if (ended) break;
          if (!chunk) {
            conn->timer.expires_after(std::chrono::milliseconds(5));
            co_await conn->timer.async_wait(tok);
            continue;
          }
          if (chunk->empty()) continue;
          const std::string bytes = http_wire::chunk(*chunk);
          co_await asio::async_write(conn->socket, asio::buffer(bytes), tok);
        }
        // Leaving without the last chunk lets the client tell a cut-off body from a complete one.
        if (ec || stopping) break;
        const std::string last = http_wire::last_chunk();
        co_await asio::async_write(conn->socket, asio::buffer(last), tok);
        if (ec || !keep_alive) break;
        continue;
      }

      if (!out.chunks) {
        const std::string bytes = http_wire::response(out, in.version, keep_alive);
        co_await asio::async_write(conn->socket, asio::buffer(bytes), tok);
        if (ec || !keep_alive) break;
        continue;
      }

      const std::string head = http_wire::chunked_head(out, in.version, keep_alive);
      co_await asio::async_write(conn->socket, asio::buffer(head), tok);
      for (size_t i = 0; i < out.chunks->size(); ++i) {
        const auto& chunk = (*out.chunks)[i];
        if (ec) break;
        if (chunk.delay.count() > 0) {
          if (stopping) break;
          conn->timer.expires_after(chunk.delay);
          co_await conn->timer.async_wait(tok);
          if (ec) break;
        }
        if (chunk.data.empty()) continue;  // an empty chunk would end the body
        const std::string bytes = http_wire::chunk(chunk.data);
        // Called after the delay, so the wait is not part of what it measures. Skipped empty
        // chunks still count in the index: "a", "", "b" reports 0 and 2.
        if (out.on_chunk_write) out.on_chunk_write(i);
        co_await asio::async_write(conn->socket, asio::buffer(bytes), tok);
      }
      if (ec) break;
      const std::string last = http_wire::last_chunk();
      co_await asio::async_write(conn->socket, asio::buffer(last), tok);
      if (ec || !keep_alive) break;
    }
    if (conn->socket.is_open()) conn->socket.shutdown(tcp::socket::shutdown_both, ec);
    // conns may be changed only on the server thread, so a connection running on its own thread
    // posts the removal there.
    if (conn->own) asio::post(io, [this, conn] { conns.erase(conn); });
    else conns.erase(conn);
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>(0)) {}
HttpServer::HttpServer(uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs in order to delete it; the shutdown
// itself is in Impl's destructor.
HttpServer::~HttpServer() = default;

void HttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::on_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->prefix_routes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

// Needs no lock: the port is set before the server thread starts and does not change afterwards.
uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Returns a copy taken under the lock, so the caller can walk it while further requests arrive.
std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

// Each connection reads the switch once, when serve starts, but dispatch reads it for every
// request. Turned off midway, it therefore strips bodies from the log at once, even for
// connections already open.
void HttpServer::record_bodies(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->record_bodies = on;
}

void HttpServer::thread_per_connection(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->thread_per_connection = on;
}

}  // namespace dovek_testing
