#pragma once

// One unary gRPC call over HTTP/2: the request message goes out length-prefixed and
// uncompressed, the single reply message comes back bounded in size, and the status from the
// trailers (or a trailers-only head) decides. Blocks the calling thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/grpc_status.h"

namespace dovek_http::grpc_call {

struct Call {
  std::string url;  // the method's URL: the service's origin and "/<package>.<Service>/<Method>"
  std::vector<dovek_http::Header> metadata;
  std::string message;  // the encoded request
  size_t max_reply = 4194304;
};

struct Failure {
  enum class Kind : uint8_t {
    Status,         // a gRPC status other than OK, as the server sent it or the client gives it
    MissingStatus,  // the stream ended without a grpc-status
    Connect,        // no connection could be made
    Cancelled,      // the stop token fired
  };
  Kind kind = Kind::Status;
  uint32_t code = 2;
  // The client's own time limit ran out (DeadlineExceeded): the peer sent no such status.
  bool timed_out = false;
  // The status message the peer sent (grpc-message, percent-decoded), or the transport's text
  // when no connection was made.
  std::string message;
};

[[nodiscard]] std::expected<std::string, Failure> unary(const dovek_http::Client& client, const Call& call,
                                                        std::stop_token stop);

// One streaming call (client, server or both directions): request messages are written while
// replies are read. The caller must keep reading for the writes to go out: one thread reads, any
// thread writes. Dropping it ends the call.
class Stream {
 public:
  struct State;
  explicit Stream(std::unique_ptr<State> state);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Queues one request message; false once the call has ended. While a megabyte of earlier ones
  // still waits for the peer to take it, it waits first (as the stream's write does).
  bool write(std::string_view message) const;
  // No further request messages follow.
  void finish() const;
  // The next reply message; none once the call ended with status OK. Blocks the calling thread.
  [[nodiscard]] std::expected<std::optional<std::string>, Failure> read();
  // Bytes kept of the replies received: what `read` has not handed out yet, and what it has until
  // the buffer lets go of it.
  size_t held() const;

 private:
  std::unique_ptr<State> state_;
};

// Opens the call with `call.message` as its first request message and waits for the peer's
// response head (it has accepted the call). A trailers-only answer comes out of the first read.
[[nodiscard]] std::expected<Stream, Failure> open_stream(const dovek_http::Client& client, const Call& call,
                                                         std::stop_token stop);

// The gRPC status code an HTTP answer stands for when it carries no gRPC status of its own.
uint32_t status_of_http(uint16_t http);

// The 5-byte message prefix (uncompressed, big-endian length) and the message.
std::string framed(std::string_view message);

}  // namespace dovek_http::grpc_call
