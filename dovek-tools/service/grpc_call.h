#pragma once

// One unary gRPC call over HTTP/2: the request message goes out length-prefixed and
// uncompressed, the single reply message comes back bounded in size, and the status from the
// trailers (or a trailers-only head) decides. Blocks the calling thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"

namespace dovek_tools::grpc_call {

inline constexpr uint32_t kInternal = 13;
inline constexpr uint32_t kOutOfRange = 11;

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
};

[[nodiscard]] std::expected<std::string, Failure> unary(const dovek_http::Client& client, const Call& call,
                                                        std::stop_token stop);

}  // namespace dovek_tools::grpc_call
