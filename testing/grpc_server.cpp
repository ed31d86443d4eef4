/*
 * Runs a server inside the test process that answers gRPC calls, and plain HTTP/1.1 GETs, from
 * what was registered by path. One thread accepts connections and one per connection drives an
 * nghttp2 session in a poll loop. A unary call is answered on that thread once its request ends; a
 * streaming call gets a handler thread as soon as its headers are in. That handler shares a State
 * with the loop: it leaves output there and wakes the loop through an eventfd, so that only the
 * connection's thread touches the session.
 */
#include "testing/grpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "fs/file.h"
#include "text/ascii.h"

namespace dovek_testing {

// Shared by the connection's Stream and the handler's thread, each holding a shared_ptr, so it
// outlives whichever ends first. mu guards the fields that change; call, stream_id and wake_fd are
// set before the handler's thread starts and only read afterwards.
struct GrpcServerStream::State {
  GrpcCall call;
  int32_t stream_id = 0;
  int wake_fd = -1;  // the connection's: wakes its loop to send what was written
  std::mutex mu;
  std::condition_variable cv;
  std::string partial;  // request bytes not yet a whole message
  std::deque<std::string> inbox;
  bool client_done = false;
  // Set once the connection has dropped the stream; later writes are then discarded.
  bool gone = false;
  bool taking = true;  // the request bytes that come are let go, opening the client's window again
  std::string outbox;
  bool finished = false;
  GrpcHeaders trailers;

  void wake() const {
    // An eventfd takes 8-byte counts and adds them up, so several wakes before the loop looks
    // become one readable event.
    const uint64_t one = 1;
    (void)dovek_fs::file::write_all(wake_fd, std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
  }
  void lose() {
    {
      std::lock_guard lock(mu);
      gone = true;
    }
    cv.notify_all();
  }
};

const GrpcCall& GrpcServerStream::call() const { return state_->call; }

// Messages already queued are still handed out after the client has finished or gone. An empty
// result means either that the limit passed or that no more will come; client_done() tells these
// apart.
std::optional<std::string> GrpcServerStream::read(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, limit, [&] { return !s.inbox.empty() || s.client_done || s.gone; });
  if (s.inbox.empty()) return std::nullopt;
  std::string m = std::move(s.inbox.front());
  s.inbox.pop_front();
  return m;
}

// Later bytes are still stored and can still be read, but they are no longer reported as consumed.
// The client may therefore send only until its flow-control window is used up. The connection's
// window, which its other streams share, is held back too.
void GrpcServerStream::stop_taking() {
  std::lock_guard lock(state_->mu);
  state_->taking = false;
}

// Can be true while messages still wait in the inbox, so a handler should read until nothing
// comes.
bool GrpcServerStream::client_done() const {
  std::lock_guard lock(state_->mu);
  return state_->client_done || state_->gone;
}

// The wake happens under the lock: once the connection has lost the stream (under the same lock)
// nothing touches its descriptor again.
void GrpcServerStream::write(std::string_view message) {
  std::lock_guard lock(state_->mu);
  if (state_->finished || state_->gone) return;
  state_->outbox += grpc_frame(message);
  state_->wake();
}

// Adds no length prefix, so a test can send a frame in pieces or a malformed one; write() frames
// its message.
void GrpcServerStream::write_bytes(std::string_view bytes) {
  std::lock_guard lock(state_->mu);
  if (state_->finished || state_->gone) return;
  state_->outbox += bytes;
  state_->wake();
}

// The first call wins: the one made after the handler returns changes nothing if the handler has
// already finished the stream. Output still in the outbox goes out before the trailers, because
// read_live empties it first.
void GrpcServerStream::finish(uint32_t code, std::string message) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished || state_->gone) return;
    state_->finished = true;
    state_->trailers = {{"grpc-status", std::to_string(code)}};
    if (!message.empty()) state_->trailers.emplace_back("grpc-message", std::move(message));
    state_->wake();
  }
}

namespace {

// nghttp2 holds raw pointers to this, as the stream's user data and as the source of its body.
// Connection therefore keeps it behind a unique_ptr, whose target stays put when the vector grows.
struct Stream {
  GrpcCall call;
  GrpcReply reply;
  size_t sent = 0;
  std::vector<nghttp2_nv> trailer_nv;
  std::shared_ptr<GrpcServerStream::State> live;  // a streaming call
  bool refused = false;                           // a streaming call its gate answered
};

// The entries borrow the strings of headers, which must stay alive and unchanged until they have
// been submitted.
std::vector<nghttp2_nv> to_nv(const GrpcHeaders& headers) {
  std::vector<nghttp2_nv> out;
  for (const auto& [k, v] : headers) {
    out.push_back({.name = reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   .value = reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())),
                   .namelen = k.size(),
                   .valuelen = v.size(),
                   .flags = NGHTTP2_NV_FLAG_NONE});
  }
  return out;
}

}  // namespace

// Case is ignored and the first match wins when a name is repeated.
std::optional<std::string> GrpcCall::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (dovek_text::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

// Returns the first message of the body. A gRPC frame is a flag byte, a 4-byte big-endian length
// and the message: 00 00 00 00 02 'h' 'i' gives "hi". The flag is not looked at, and a length
// beyond the body gives just the bytes there are.
std::string GrpcCall::message() const {
  if (body.size() < 5) return {};
  uint32_t n = (uint32_t{static_cast<uint8_t>(body[1])} << 24) | (uint32_t{static_cast<uint8_t>(body[2])} << 16) |
               (uint32_t{static_cast<uint8_t>(body[3])} << 8) | uint32_t{static_cast<uint8_t>(body[4])};
  return body.substr(5, n);
}

// The flag byte stays 0, for uncompressed, and the length follows with its high byte first: 300
// bytes give the prefix 00 00 00 01 2C.
std::string grpc_frame(std::string_view message) {
  std::string out(5, '\0');
  auto n = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out.append(message);
  return out;
}

// An empty message still makes a 5-byte body, so this reply is sent as data followed by trailers.
GrpcReply GrpcReply::ok(std::string_view message) {
  GrpcReply r;
  r.body = grpc_frame(message);
  r.trailers = GrpcHeaders{{"grpc-status", "0"}};
  return r;
}

// The status goes into the headers, with no body and no trailers, so submit() ends the stream with
// the head itself.
GrpcReply GrpcReply::status_only(uint32_t code, std::string message) {
  GrpcReply r;
  r.headers.emplace_back("grpc-status", std::to_string(code));
  if (!message.empty()) r.headers.emplace_back("grpc-message", std::move(message));
  return r;
}

// One accepted connection's bytes, in the clear or through TLS.
struct Wire {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t recv(char* data, size_t size) const {
    if (!ssl) return ::recv(fd, data, size, 0);
    // Errors and a clean TLS close both become -1 here, where a plain socket reports a close as 0;
    // callers must treat both as the end.
    int n = SSL_read(ssl, data, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
  ssize_t send(const char* data, size_t size) const {
    // MSG_NOSIGNAL covers plain sockets. SSL_write takes no such flag and relies on the signal
    // mask set in accept_loop.
    if (!ssl) return ::send(fd, data, size, MSG_NOSIGNAL);
    int n = SSL_write(ssl, data, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
  // TLS may hold decrypted bytes that the socket no longer shows.
  bool buffered() const { return ssl && SSL_pending(ssl) > 0; }
};

struct GrpcServer::Impl {
  int listen_fd = -1;
  SSL_CTX* tls = nullptr;
  uint16_t port = 0;
  bool v6 = false;

  void listen_loopback(bool ipv6) {
    v6 = ipv6;
    listen_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed storage leaves the port at 0, so the system picks a free one, which getsockname then
    // reads back.
    sockaddr_storage storage{};
    socklen_t len;
    if (v6) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_loopback;
      len = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *addr;
    }
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) throw std::runtime_error("bind failed");
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&storage), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  std::thread acceptor;
  // Atomic because the loops test it without mu. It is still set under mu, so that a waiter on
  // stop_cv cannot miss the change.
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  std::map<std::string, Handler> routes;
  std::map<std::string, StreamHandler> stream_routes;
  std::map<std::string, StreamGate> stream_gates;
  std::map<std::string, std::string> http1_routes;
  std::vector<GrpcCall> calls;
  std::vector<std::thread> workers;
  std::vector<int> client_fds;

  // Records the call even when no handler is registered for it. The handler is copied out and runs
  // without mu, so it may itself use methods that lock, such as calls(). It runs on the
  // connection's thread, so it and the reply's delay hold up the other streams of that connection.
  GrpcReply answer(const GrpcCall& call) {
    Handler h;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      if (auto it = routes.find(call.path); it != routes.end()) h = it->second;
    }
    // Status 12 is gRPC's UNIMPLEMENTED, the answer for an unknown method.
    GrpcReply reply = h ? h(call) : GrpcReply::status_only(/*code=*/12);
    if (reply.delay.count() > 0) {
      // Waiting on stop_cv rather than sleeping lets the destructor cut a long delay short.
      std::unique_lock lock(mu);
      stop_cv.wait_for(lock, reply.delay, [&] { return stopping.load(); });
    }
    return reply;
  }

  // nghttp2 calls this again until it sees EOF. With 16384 bytes of room, a 20000-byte body goes
  // out as 16384 and then 3616, the second with EOF.
  static ssize_t read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    size_t n = std::min(length, s->reply.body.size() - s->sent);
    std::memcpy(buf, s->reply.body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->reply.body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (s->reply.trailers) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        // NO_END_STREAM keeps the last data frame from closing the stream, which the trailers must
        // do instead.
        s->trailer_nv = to_nv(*s->reply.trailers);
        nghttp2_submit_trailer(session, stream_id, s->trailer_nv.data(), s->trailer_nv.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  // Hands nghttp2 what the handler has written so far. The lock is held from the look at the
  // outbox to the decision, so a write that comes later also wakes the loop later and is not lost.
  static ssize_t read_live(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    auto& live = *s->live;
    std::lock_guard lock(live.mu);
    size_t n = std::min(length, live.outbox.size());
    std::memcpy(buf, live.outbox.data(), n);
    live.outbox.erase(0, n);
    if (!live.outbox.empty()) return static_cast<ssize_t>(n);
    // DEFERRED parks the stream until nghttp2_session_resume_data, which the loop calls after a
    // wake. If some bytes were copied they go out first, and the next call defers.
    if (!live.finished) return n > 0 ? static_cast<ssize_t>(n) : ssize_t{NGHTTP2_ERR_DEFERRED};
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    s->trailer_nv = to_nv(live.trailers);
    nghttp2_submit_trailer(session, stream_id, s->trailer_nv.data(), s->trailer_nv.size());
    return static_cast<ssize_t>(n);
  }

  // A streaming method answers its head at once and runs its handler on a thread of its own,
  // unless its gate refuses the call with an answer of its own.
  bool start_live(nghttp2_session* session, int32_t stream_id, Stream* s, int wake_fd) {
    StreamHandler h;
    StreamGate gate;
    {
      // False means that no streaming handler has this path; the call then gathers its body and is
      // answered by respond().
      std::lock_guard lock(mu);
      auto it = stream_routes.find(s->call.path);
      if (it == stream_routes.end()) return false;
      h = it->second;
      if (auto g = stream_gates.find(s->call.path); g != stream_gates.end()) gate = g->second;
      // Recorded at the headers, so the body of a streaming call is empty in calls().
      calls.push_back(s->call);
    }
    if (gate) {
      // The gate runs on the connection's thread without mu, before the handler's thread exists; a
      // refused call starts none.
      if (auto refusal = gate(s->call)) {
        s->refused = true;
        s->reply = std::move(*refusal);
        submit(session, stream_id, s);
        return true;
      }
    }
    s->live = std::make_shared<GrpcServerStream::State>();
    s->live->call = s->call;
    s->live->stream_id = stream_id;
    s->live->wake_fd = wake_fd;
    GrpcHeaders head{{":status", "200"}, {"content-type", "application/grpc"}};
    auto nv = to_nv(head);
    nghttp2_data_provider provider{};
    provider.source.ptr = s;
    provider.read_callback = &Impl::read_live;
    nghttp2_submit_response(session, stream_id, nv.data(), nv.size(), &provider);
    std::lock_guard lock(mu);
    // The thread owns copies of the handler and of the shared state, so replacing the route or
    // closing the stream does not pull them from under it.
    workers.emplace_back([h = std::move(h), live = s->live] {
      GrpcServerStream stream(live);
      h(stream);
      stream.finish();
    });
    return true;
  }

  void respond(nghttp2_session* session, int32_t stream_id, Stream* s) {
    s->reply = answer(s->call);
    submit(session, stream_id, s);
  }

  static void submit(nghttp2_session* session, int32_t stream_id, Stream* s) {
    GrpcHeaders head{{":status", s->reply.status}};
    head.insert(head.end(), s->reply.headers.begin(), s->reply.headers.end());
    auto nv = to_nv(head);  // nghttp2 copies the fields while submitting
    // Without a data provider nghttp2 puts END_STREAM on the head. An empty body with trailers
    // still needs the provider, since read_body is what submits them.
    bool headers_only = s->reply.body.empty() && !s->reply.trailers;
    nghttp2_data_provider provider{};
    provider.source.ptr = s;
    provider.read_callback = &Impl::read_body;
    nghttp2_submit_response(session, stream_id, nv.data(), nv.size(), headers_only ? nullptr : &provider);
  }

  // One connection's streams. nghttp2_session_del closes no stream through the callbacks, so the
  // streams a client leaves open are freed here.
  struct Connection {
    Impl* self;
    std::vector<std::unique_ptr<Stream>> streams;
    int wake_fd = -1;
  };

  // A connection that opens with an HTTP/1.1 GET asks for a REST path of the same service (a
  // listing the program reads beside its gRPC calls); anything else goes to HTTP/2, which refuses
  // what it cannot read (a TLS handshake, for one) at once.
  void answer_http1(const Wire& wire, std::string head) {
    char buf[4096];
    // Stops at the blank line that ends the head, or at 64 KiB. A client that closes before then
    // gets no answer.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = wire.recv(buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    auto first_space = head.find(' ');
    auto second_space = head.find(' ', first_space + 1);
    std::string path =
        first_space == std::string::npos ? "" : head.substr(first_space + 1, second_space - first_space - 1);
    // The query is cut before the lookup and the record: "GET /v1/items?size=5 HTTP/1.1" is looked
    // up, and appears in calls(), as "/v1/items".
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    std::optional<std::string> body;
    {
      std::lock_guard lock(mu);
      calls.push_back(GrpcCall{.path = path, .headers = {}, .body = {}});
      if (auto it = http1_routes.find(path); it != http1_routes.end()) body = it->second;
    }
    std::string reply =
        body ? "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body->size()) +
                   "\r\nconnection: close\r\n\r\n" + *body
             : std::string("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    // A send may take only part of the reply, so the rest is offered again.
    for (size_t done = 0; done < reply.size();) {
      ssize_t w = wire.send(reply.data() + done, reply.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }

  // Shuts the socket down but leaves the descriptor open. Its number stays in client_fds, and
  // closing it here could let the destructor act on an unrelated descriptor that had been given
  // the same number.
  void serve(int fd) {
    Wire wire{fd, nullptr};
    if (tls) {
      wire.ssl = SSL_new(tls);
      SSL_set_fd(wire.ssl, fd);
      if (SSL_accept(wire.ssl) != 1) {
        SSL_free(wire.ssl);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
    serve_on(wire);
    if (wire.ssl) SSL_free(wire.ssl);
    ::shutdown(fd, SHUT_RDWR);
  }

  void serve_on(const Wire& wire) {
    char first[16384];
    ssize_t got = wire.recv(first, sizeof first);
    if (got <= 0) return;
    const std::string_view opening(first, static_cast<size_t>(got));
    // An HTTP/2 client opens with "PRI * HTTP/2.0", so the first four bytes tell the two protocols
    // apart.
    if (opening.starts_with("GET ")) return answer_http1(wire, std::string(opening));
    // Nonblocking, so neither a handler's wake nor the loop's read of the counter can stall a
    // thread.
    Connection conn{this, {}, ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cbs, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) -> int {
          if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            auto& streams = static_cast<Connection*>(user)->streams;
            streams.push_back(std::make_unique<Stream>());
            // The later callbacks find the Stream through this user data, and pass over frames for
            // which there is none.
            nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, streams.back().get());
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        [](nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
           const uint8_t* value, size_t valuelen, uint8_t, void*) -> int {
          auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
          if (!s) return 0;
          std::string k(reinterpret_cast<const char*>(name), namelen);
          std::string v(reinterpret_cast<const char*>(value), valuelen);
          if (k == ":path") s->call.path = v;
          // Pseudo-headers such as ":path" are kept in the list too, in the order received.
          s->call.headers.emplace_back(std::move(k), std::move(v));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void*) -> int {
          auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
          // Calls without a live handler have their bytes consumed at once, which reopens the
          // window. That holds for bytes of a stream with no Stream as well, as they count against
          // the connection's window.
          if (!s || !s->live) {
            (void)nghttp2_session_consume(session, stream_id, len);
            if (s) s->call.body.append(reinterpret_cast<const char*>(data), len);
            return 0;
          }
          auto& live = *s->live;
          {
            std::lock_guard lock(live.mu);
            // Consuming is what gives window back; the bytes are stored whether or not that
            // happens.
            if (live.taking) (void)nghttp2_session_consume(session, stream_id, len);
            live.partial.append(reinterpret_cast<const char*>(data), len);
            // Messages and data frames need not line up. After 00 00 00 00 03 'a' 'b' the buffer
            // has 7 of the 8 bytes needed and the loop stops; a following 'c' completes "abc". One
            // chunk may also complete several messages.
            while (live.partial.size() >= 5) {
              const size_t n = (size_t{static_cast<uint8_t>(live.partial[1])} << 24) |
                               (size_t{static_cast<uint8_t>(live.partial[2])} << 16) |
                               (size_t{static_cast<uint8_t>(live.partial[3])} << 8) |
                               size_t{static_cast<uint8_t>(live.partial[4])};
              if (live.partial.size() < 5 + n) break;
              live.inbox.push_back(live.partial.substr(5, n));
              live.partial.erase(0, 5 + n);
            }
          }
          live.cv.notify_all();
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session* session, const nghttp2_frame* frame, void* self) -> int {
          auto* conn = static_cast<Connection*>(self);
          auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
          if (!s) return 0;
          // Tried at the request's headers, before the END_STREAM test below, so a streaming call
          // that ends with its headers has its state by the time client_done is set.
          if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->live &&
              !s->refused)
            conn->self->start_live(session, frame->hd.stream_id, s, conn->wake_fd);
          if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            // The refusal has already been submitted, and a second response must not follow it.
            if (s->refused) return 0;
            if (s->live) {
              {
                std::lock_guard lock(s->live->mu);
                s->live->client_done = true;
              }
              s->live->cv.notify_all();
            } else {
              // The handler runs inside nghttp2_session_mem_recv; its reply is only queued here
              // and leaves with the next flush.
              conn->self->respond(session, frame->hd.stream_id, s);
            }
          }
          return 0;
        });
    // Once a streaming call's trailers (or its refusal) are out, the client's half ends too, as
    // gRPC servers do it: a client still sending would otherwise wait for ever.
    nghttp2_session_callbacks_set_on_frame_send_callback(
        cbs, [](nghttp2_session* session, const nghttp2_frame* frame, void*) -> int {
          // END_STREAM on a HEADERS frame marks the end of the response; the head of a live call
          // does not carry it.
          if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
          auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
          if (s && (s->live || (s->refused && s->reply.reset)))
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session* session, int32_t stream_id, uint32_t, void* user) -> int {
          auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
          // Must come before the erase: it wakes a handler blocked in read() and turns its later
          // writes into no-ops, while the handler's own shared_ptr keeps the state alive.
          if (s && s->live) s->live->lose();
          std::erase_if(static_cast<Connection*>(user)->streams, [s](const auto& p) { return p.get() == s; });
          nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
          return 0;
        });
    // The window is given back as the handlers take the bytes, so that one can stop taking them.
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_no_auto_window_update(options, 1);
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new2(&session, cbs, &conn, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(cbs);
    // HTTP/2 requires a SETTINGS frame first from the server, even an empty one.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

    // What nghttp2 has goes out in one write, as gRPC servers coalesce their frames: a refusal's
    // head and the reset behind it reach the client in one read.
    auto flush = [&]() -> bool {
      std::string pending;
      for (;;) {
        const uint8_t* out = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &out);
        if (n < 0) return false;
        if (n == 0) break;
        // The bytes nghttp2 returns are valid only until its next call, so they are copied.
        pending.append(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
      }
      for (size_t done = 0; done < pending.size();) {
        ssize_t w = wire.send(pending.data() + done, pending.size() - done);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
      }
      return true;
    };
    // The bytes read to recognise the protocol belong to the session and must go in before
    // anything else is received.
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(first), static_cast<size_t>(got)) < 0) {
      nghttp2_session_del(session);
      ::close(conn.wake_fd);
      return;
    }
    char buf[16384];
    // Flushing before each wait sends what the callbacks queued in the last round. The poll limit
    // of 1000 ms also bounds how long an idle connection takes to notice stopping.
    while (!stopping && flush()) {
      pollfd fds[2] = {{wire.fd, POLLIN, 0}, {conn.wake_fd, POLLIN, 0}};
      // Polling could wait although decrypted data is ready, so it is skipped. A pending wake is
      // not lost: its count stays in the eventfd for a later round.
      if (wire.buffered()) fds[0].revents = POLLIN;
      else if (::poll(fds, 2, 1000) < 0) break;
      if (fds[1].revents & POLLIN) {
        // Reading resets the count, so poll can wait again. It comes before the resume, so a write
        // that lands in between raises a new event.
        char count[8];
        (void)dovek_fs::file::read_some(conn.wake_fd, count, sizeof count);
        // The count does not say which stream was written to, so the live ones are all resumed;
        // those with nothing to send defer again in read_live.
        for (auto& st : conn.streams)
          if (st->live) nghttp2_session_resume_data(session, st->live->stream_id);
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = wire.recv(buf, sizeof buf);
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)) < 0) break;
      // True once the session has nothing left to do in either direction, as after a GOAWAY with
      // no streams left.
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
    }
    // Sends what is still queued; the result is ignored because the connection ends either way.
    flush();
    // Must come before wake_fd is closed, or a handler's next write could reach a closed or reused
    // descriptor.
    for (auto& st : conn.streams)
      if (st->live) st->live->lose();
    // Deleted while conn still owns the streams, since the session holds pointers to them.
    nghttp2_session_del(session);
    ::close(conn.wake_fd);
  }

  void accept_loop() {
    // A TLS write to a client that has gone raises SIGPIPE, which would end the whole test
    // process: this thread and the ones it starts get EPIPE instead.
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
    while (!stopping) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      // The destructor shuts listen_fd down, which makes a blocked accept fail; stopping is
      // already set by then.
      if (fd < 0) {
        if (stopping) return;
        continue;
      }
      std::lock_guard lock(mu);
      // Tested again under mu, the lock the destructor holds while it sets stopping and shuts
      // client_fds. A new connection is thus either in the list in time to be shut there, or
      // closed here.
      if (stopping) {
        ::close(fd);
        return;
      }
      client_fds.push_back(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

GrpcServer::GrpcServer(std::optional<std::string> unix_socket) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  if (!unix_socket) {
    s.listen_loopback(/*v6=*/false);
  } else {
    s.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path of exactly its size is too long.
    if (unix_socket->size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    // A file left at the path is removed next, because bind fails when the path exists.
    std::memcpy(addr.sun_path, unix_socket->c_str(), unix_socket->size() + 1);
    (void)dovek_fs::file::remove_file(*unix_socket);
    if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("bind failed");
  }
  ::listen(s.listen_fd, 16);
  // Started last, since the thread uses listen_fd and the other fields at once.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

GrpcServer::GrpcServer(const GrpcTls& tls) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.tls = SSL_CTX_new(TLS_server_method());
  if (!s.tls || SSL_CTX_use_certificate_chain_file(s.tls, tls.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.tls, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("could not load the TLS certificate");
  // h2 when the client offers it, as gRPC servers choose.
  SSL_CTX_set_alpn_select_cb(
      s.tls,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
         void*) -> int {
        // ALPN lists put a length byte before each name. A client that offers protocols without h2
        // fails the handshake, while one that offers none never reaches this callback. The array
        // is static because the chosen pointer is read after the return.
        static const unsigned char h2[] = {2, 'h', '2'};
        unsigned char* chosen = nullptr;
        if (SSL_select_next_proto(&chosen, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  s.listen_loopback(/*v6=*/false);
  ::listen(s.listen_fd, 16);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

GrpcServer::GrpcServer(Loopback address) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.listen_loopback(address == Loopback::V6);
  ::listen(s.listen_fd, 16);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

// The order matters: stopping is set and the sockets shut so that blocked threads return, the
// threads are joined, and only then are the descriptors closed and the TLS context freed.
GrpcServer::~GrpcServer() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    for (int fd : s.client_fds) ::shutdown(fd, SHUT_RDWR);
  }
  s.stop_cv.notify_all();
  ::shutdown(s.listen_fd, SHUT_RDWR);
  // Joined before the workers, because this thread adds to them.
  s.acceptor.join();
  ::close(s.listen_fd);
  for (auto& t : s.workers) t.join();
  for (int fd : s.client_fds) ::close(fd);
  if (s.tls) SSL_CTX_free(s.tls);
}

// The body is answered as JSON with status 200. Routes may be added or replaced while the server
// runs, as lookups take the same lock.
void GrpcServer::on_http1(std::string path, std::string json_body) {
  std::lock_guard lock(impl_->mu);
  impl_->http1_routes[std::move(path)] = std::move(json_body);
}

void GrpcServer::on_stream(std::string path, StreamHandler handler) {
  std::lock_guard lock(impl_->mu);
  // Drops a gate from an earlier registration, which would otherwise still guard the new handler.
  impl_->stream_gates.erase(path);
  impl_->stream_routes[std::move(path)] = std::move(handler);
}

void GrpcServer::on_stream(std::string path, StreamHandler handler, StreamGate gate) {
  std::lock_guard lock(impl_->mu);
  // The path is copied here because the next line moves it. One lock covers both entries, so a
  // call cannot see the new gate with the old handler.
  impl_->stream_gates[path] = std::move(gate);
  impl_->stream_routes[std::move(path)] = std::move(handler);
}

// Registers a unary handler. If the path also has a streaming handler, that one takes the call, as
// it is looked up first.
void GrpcServer::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(handler);
}

uint16_t GrpcServer::port() const { return impl_->port; }
std::string GrpcServer::base_url() const {
  return (impl_->v6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

// Returns a copy, so the caller's list does not grow as later calls arrive.
std::vector<GrpcCall> GrpcServer::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

}  // namespace dovek_testing
