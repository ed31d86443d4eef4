#pragma once

// The command line's side of the daemon's remote-control socket: one request, one reply line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "dovek-remote/status.h"

namespace dovek_remote::local {

enum class Request : uint8_t { Status, Apply };

struct AskError {
  // Unreachable: nothing accepted the connection (no socket, or no daemon listening on it).
  enum class Kind : uint8_t { Unreachable, Other };
  Kind kind = Kind::Other;
  std::string message;
};

// Sends `request` to the socket at `socket` and reads the reply until the daemon closes the
// connection; every send and receive waits at most `timeout`. Blocking: run it on the blocking
// pool.
[[nodiscard]] std::expected<status::Reply, AskError> ask(const std::filesystem::path& socket, Request request,
                                                         std::chrono::milliseconds timeout);

}  // namespace dovek_remote::local
