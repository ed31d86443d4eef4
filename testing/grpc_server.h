#pragma once

// A scriptable gRPC peer for tests: HTTP/2 on 127.0.0.1 (with or without TLS) or on a Unix-domain
// socket.
// A handler per path answers each unary call with a raw reply, so tests can also send what a
// broken peer or proxy would (no trailers, oversized frames, HTTP errors). It runs on its own
// threads from construction to destruction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovek_testing {

using GrpcHeaders = std::vector<std::pair<std::string, std::string>>;

struct GrpcCall {
  std::string path;
  GrpcHeaders headers;  // request header fields, pseudo-headers included
  std::string body;     // the raw DATA bytes (length-prefixed messages)

  std::optional<std::string> header(std::string_view name) const;
  // The first length-prefixed message of the body, without its prefix.
  std::string message() const;
};

struct GrpcReply {
  std::string status = "200";
  GrpcHeaders headers = {{"content-type", "application/grpc"}};
  std::string body;                     // raw DATA bytes
  std::optional<GrpcHeaders> trailers;  // none: the stream ends after the body without them
  // Waited before answering; the wait ends early when the server shuts down.
  std::chrono::milliseconds delay{0};
  // A streaming call refused with this reply is then reset, as gRPC servers do while the client
  // still sends; false leaves the client to end its side.
  bool reset = true;

  // One message and grpc-status 0.
  static GrpcReply ok(std::string_view message);
  // A trailers-only answer with this status code.
  static GrpcReply status_only(uint32_t code, std::string message = "");
};

// The 5-byte prefix (uncompressed, big-endian length) and the message.
std::string grpc_frame(std::string_view message);

// One streaming call as the fake serves it: the handler runs on a thread of its own, reading
// request messages as they come and writing replies whenever it likes.
class GrpcServerStream {
 public:
  struct State;
  explicit GrpcServerStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The path and the request head (the body stays empty).
  const GrpcCall& call() const;
  // The next request message; none once the client has ended its requests, the connection is
  // gone, or `limit` has passed.
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The client ended its request stream, or the connection is gone.
  bool client_done() const;
  // The peer stops reading the call: what has come is still read, but the client's window to
  // send more never opens again, so its writes wait.
  void stop_taking();
  void write(std::string_view message);
  // Raw DATA bytes, messages or pieces of them, as the peer's writes happen to cut them.
  void write_bytes(std::string_view bytes);
  // Ends the call with this status in its trailers; a handler that returns without it ends OK.
  void finish(uint32_t code = 0, std::string message = "");

 private:
  std::shared_ptr<State> state_;
};

// A certificate and its key (PEM files) for a peer that speaks TLS.
struct GrpcTls {
  std::string cert_file;
  std::string key_file;
};

class GrpcServer {
 public:
  using Handler = std::function<GrpcReply(const GrpcCall&)>;
  using StreamHandler = std::function<void(GrpcServerStream&)>;
  // Looks at a streaming call's request head before it starts: a reply refuses the call with
  // that whole answer (a trailers-only status, as a server sends it that checks the metadata
  // first), none lets the handler serve it.
  using StreamGate = std::function<std::optional<GrpcReply>(const GrpcCall&)>;

  enum class Loopback { V4, V6 };
  // Listens on 127.0.0.1 at a free port, or on `unix_socket` when given.
  explicit GrpcServer(std::optional<std::string> unix_socket = std::nullopt);
  // Listens at a free port of 127.0.0.1 or of [::1].
  explicit GrpcServer(Loopback address);
  // Listens at a free port of 127.0.0.1 with TLS, choosing h2 when the client offers it.
  explicit GrpcServer(const GrpcTls& tls);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Unrouted paths get grpc-status 12 (unimplemented).
  void on(std::string path, Handler handler);
  // A streaming method: the response head goes out at once, then the handler serves the call.
  void on_stream(std::string path, StreamHandler handler);
  void on_stream(std::string path, StreamHandler handler, StreamGate gate);
  // An HTTP/1.1 GET of `path` on the same port answers this JSON body (others get 404): for a
  // service whose REST paths live beside its gRPC ones. Such requests are noted in calls() too.
  void on_http1(std::string path, std::string json_body);
  uint16_t port() const;
  // "http://127.0.0.1:<port>", or "http://[::1]:<port>"
  std::string base_url() const;
  std::vector<GrpcCall> calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_testing
