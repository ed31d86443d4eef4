#pragma once

// The daemon's side of its remote-control socket: one request line in, one reply line out, each
// connection in a task of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "async/fwd.h"
#include "dovek-app-server/daemon.h"
#include "dovek-remote/local.h"
#include "dovek-remote/status.h"
#include "fs/io_error.h"

namespace dovek_remote::supervisor {
class Supervisor;
}

namespace dovek_remote::local {

inline constexpr size_t kMaxRequestBytes = 1024;
inline constexpr std::string_view kNotUnderstood = "The Dovek daemon did not understand the request.";

struct ServeOptions {
  std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(5);
  // The uid at the other end of an accepted connection; tests replace it.
  std::function<std::expected<uint32_t, dovek_fs::io::IoError>(int fd)> peer_uid;
};

// Serves `listener` until `shutdown` is set or accepting fails (logged; the daemon goes on
// without the socket). A connection from another user is closed unanswered.
[[nodiscard]] dovek_async::Async<void> serve(dovek_async::UnixListener listener,
                                             std::shared_ptr<supervisor::Supervisor> supervisor,
                                             dovek_app_server::daemon::ShutdownFlag shutdown,
                                             ServeOptions options = {});

// What one request line asks for, or none when it is not understood.
[[nodiscard]] std::optional<Request> parse_request(std::string_view line);

}  // namespace dovek_remote::local
