#pragma once

// The HTTP client of every outside service: HTTP/1.1 and HTTP/2, TLS, proxy variables. Plain
// calls block the calling thread (run them on the blocking pool); the `_async` ones are awaited
// on the caller's event loop and hold no thread while they wait (a long stream runs on its loop).
// A response's body is read piece by piece as it arrives, so server-sent events stream; each read
// may block or be awaited, whichever way the response was sent. No library type appears here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/fwd.h"

namespace dovek_http {

struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange, body included
  // The longest wait for the next piece of the response, however long the whole takes.
  std::optional<std::chrono::seconds> read_timeout;
  bool follow_redirects = false;
  // Connects directly, whatever proxy the environment names (loopback control requests).
  bool no_proxy = false;
  // Plain http:// speaks HTTP/2 from the first byte (gRPC without TLS).
  bool http2_prior_knowledge = false;
  // Connects to this Unix-domain socket instead of the URL's host.
  std::optional<std::string> unix_socket;
  // TCP keep-alive probes after this long without traffic, and between probes: a long-lived
  // stream to a peer that vanished fails instead of waiting for ever.
  // A streaming HTTP/2 call also pings its peer this often, idle or not.
  std::optional<std::chrono::seconds> keepalive;
  // How long a streaming HTTP/2 call waits for its peer to answer a ping before it fails.
  std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(20)};
  // Tests only: trust the certificates of this PEM file instead of the built-in bundle. No
  // caller outside tests sets it.
  std::optional<std::string> test_ca_file;
  // PEM certificates that requests trust as roots beside the system's (`open` does not).
  std::optional<std::string> extra_root_pem;
};

// Whether `pem` is a bundle of one or more PEM certificates; the reason where it is not.
[[nodiscard]] std::expected<void, std::string> check_root_bundle(std::string_view pem);

// Where an exchange failed. `Builder`: the request could not be formed (bad URL, bad header);
// `Connect`: no connection; `Timeout`: a time limit ran out; `Request`: sending failed;
// `Body`: reading the body failed; `Decode`: the answer could not be understood; `Cancelled`:
// the caller's stop token fired.
enum class ErrorKind : uint8_t { Builder, Connect, Timeout, Request, Body, Decode, Cancelled };

struct Error {
  ErrorKind kind = ErrorKind::Request;
  std::string url;
  std::string message;

  bool is_timeout() const { return kind == ErrorKind::Timeout; }
  bool is_connect() const { return kind == ErrorKind::Connect; }
  // "error sending request for url (<url>): <message>" and the like, by kind.
  std::string to_string() const;
};

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in debug output
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Offers gzip, deflate, br and zstd and decodes what comes back. gRPC offers none: its
  // messages are bounded as they arrive, which a decoded body would get round.
  bool offer_compression = true;
};

// The most of an error answer's body that is read: a peer may send one without end.
inline constexpr size_t kErrorBodyLimit = 64 * 1024;
// The most that a response's header fields may come to, and its trailer fields apart: a peer may
// send fields without end.
inline constexpr size_t kHeaderListLimit = 300 * 1024;

// A response whose status and headers have arrived; the body follows through next_chunk().
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  uint16_t status() const;
  // The URL the response came from.
  const std::string& url() const;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // Header fields that came after the body (HTTP/2 trailers); complete once the body has ended.
  const std::vector<std::pair<std::string, std::string>>& trailers() const;

  // The next piece of the body as it arrives; nullopt at its end.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> next_chunk();
  // The rest of the body.
  [[nodiscard]] std::expected<std::string, Error> text();
  // The same two, awaited: the transfer waits on the awaiting coroutine's event loop, which must
  // be run by one thread (a loop, or a plain thread's own). Read and drop the response there.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, Error>> next_chunk_async();
  // The same, read no sooner than `not_before` (a time not ahead: as next_chunk_async). Until then
  // the connection is out of the loop's watch, so what arrives meanwhile wakes nothing, and at that
  // time what came is read without a wait for readiness; a read that finds nothing waits for the
  // connection at once. A stop request ends the pause.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, Error>> next_chunk_async(
      std::chrono::steady_clock::time_point not_before);
  [[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> text_async();
  // Hands back a piece read before, once done with it: a later small piece is copied into its
  // room, so that a stream of many small pieces reads them without allocating.
  void reuse(std::string piece);
  // The whole body, read as text() is, or a `Body` error once it passes `limit` bytes: for a body
  // read whole that a peer could send without end. Nothing past the limit is read.
  [[nodiscard]] std::expected<std::string, Error> text_within(size_t limit);
  // The first `limit` bytes of the body, or all of it when shorter; the rest is left unread.
  [[nodiscard]] std::expected<std::string, Error> text_prefix(size_t limit);
  [[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> text_prefix_async(size_t limit);

  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);

 private:
  friend class Client;
  std::unique_ptr<Impl> impl_;
};

// A connection made without a request (TCP, and TLS for https), over which the caller speaks
// its own protocol. Neither call waits: the caller waits on `socket()` between them.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // The bytes the connection took now; 0 when it takes none now.
  [[nodiscard]] std::expected<size_t, Error> send_some(std::string_view bytes);
  // The bytes read now; none when none are waiting; 0 at the end of the stream. With TLS a read
  // may leave bytes behind that the socket no longer shows: read until none are waiting before
  // waiting on the socket.
  [[nodiscard]] std::expected<std::optional<size_t>, Error> recv_some(char* data, size_t size);
  // The descriptor to wait on; it stays the connection's.
  int socket() const;
  // Blocks until the socket can be read (or written, when asked), `wake()` was called, the stop
  // token fired, or `limit` passed.
  void wait(bool write, std::chrono::milliseconds limit) const;
  // Ends the current wait, or the next one; from any thread.
  void wake() const;
  bool stopped() const;

  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Loads the HTTP library now instead of on the first request, so that a caller that knows a
// request is coming can pay for it beside other work. Safe from any thread; false when it cannot
// be loaded (the first request then says why).
bool preload();

// A shared handle: copies use the same settings.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const { return *options_; }
  // Sends the request and waits for the status and headers. A stop request ends the wait (and
  // later body reads) with `Cancelled`.
  [[nodiscard]] std::expected<Response, Error> send(const Request& request, std::stop_token stop = {}) const;
  // The same, taking over the request's body instead of copying it: the body stays with the
  // response until the exchange ends, and a large one should be there once.
  [[nodiscard]] std::expected<Response, Error> send(Request&& request, std::stop_token stop = {}) const;
  // The same, awaited on the caller's event loop without a thread (as next_chunk_async).
  [[nodiscard]] dovek_async::Async<std::expected<Response, Error>> send_async(Request request,
                                                                              std::stop_token stop = {}) const;
  // Makes a connection to the URL's host (TCP, and TLS for https) and closes it again: whether the
  // service can be reached now, within the connect timeout.
  [[nodiscard]] std::expected<void, Error> open(const std::string& url, std::stop_token stop = {}) const;
  // The same connection, kept open for the caller's own protocol (the connect timeout limits it).
  [[nodiscard]] std::expected<Connection, Error> connect(const std::string& url, std::stop_token stop = {}) const;
  // The same for HTTP/2 frames of the caller's own: TLS offers h2, plain http needs
  // `http2_prior_knowledge`, and the keep-alive setting holds.
  [[nodiscard]] std::expected<Connection, Error> connect_http2(const std::string& url, std::stop_token stop = {}) const;

 private:
  [[nodiscard]] std::expected<std::unique_ptr<Response::Impl>, Error> prepare(Request&& request,
                                                                              std::stop_token stop) const;
  [[nodiscard]] std::expected<Response, Error> exchange(Request&& request, std::stop_token stop) const;
  [[nodiscard]] std::expected<Connection, Error> connection(const std::string& url, std::stop_token stop,
                                                            bool http2) const;
  // send_async's body. It holds its own handle: the awaitable may outlive the client it came from.
  [[nodiscard]] static dovek_async::Async<std::expected<Response, Error>> send_on(Client client, Request request,
                                                                                  std::stop_token stop);
  std::shared_ptr<const ClientOptions> options_;
};

}  // namespace dovek_http
