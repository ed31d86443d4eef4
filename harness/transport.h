#pragma once

// One running agent process and its JSON-lines transport: the process starts with a cleared
// environment and leads a process group of its own; three tasks read its frames, drain its
// standard error and own the process, the pending calls and the stop. Frames that answer no
// request reach the driver through a bounded event queue; while it is full, the agent's output
// is left unread (but for a bounded read-ahead while a call awaits its reply), so a fast agent
// waits for a slow driver instead of losing frames.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "harness/error.h"
#include "harness/wire.h"

namespace dovek_async {
class Wakeup;
}

namespace dovek_harness::transport {

using Json = dovek_formats::json::Value;
using Result = std::expected<Json, Error>;
// An item of the event queue: a frame that is no reply, or the error that ended the transport.
using Item = std::expected<Json, Error>;

// What every agent inherits from this program's environment when it is set there.
inline constexpr std::array<std::string_view, 14> INHERITED_ENV = {
    "PATH",       "HOME",       "USER",        "USERPROFILE", "LANG",     "LC_ALL",        "TMPDIR",
    "SYSTEMROOT", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",   "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"};

inline constexpr size_t kMaxLine = 41'943'040;  // a line read, newline included; a frame written
inline constexpr size_t kMaxFrame = 4'194'304;  // a frame delivered, once its input images are gone
inline constexpr size_t kCommandQueue = 32, kReaderQueue = 16, kEventQueue = 128, kMaxPending = 32;
inline constexpr std::chrono::seconds kDeadline{30};
// How far the transport reads past a lagging driver while a call waits for its reply.
inline constexpr size_t kMaxBacklog = 4096, kMaxBacklogBytes = 8 * 1024 * 1024;

// The whole environment an agent of `wire` starts with: the allow-lists taken from `parent`,
// then, for Claude Code, its five fixed variables.
dovek_env::Environment agent_environment(ExternalAgent wire, const dovek_env::Environment& parent);

class Rpc {
 public:
  // Starts `program` (a path, or a name found along the PATH of `env`) in `cwd`, on the blocking
  // pool of the awaiting task's runtime: the start looks at the file system. Await it on a thread
  // of the runtime of `ex`, whose loops run the three tasks.
  [[nodiscard]] static dovek_async::Async<std::expected<Rpc, Error>> launch(
      dovek_async::Executor ex, dovek_env::Environment env, std::filesystem::path program, std::filesystem::path cwd,
      std::vector<std::string> args, ExternalAgent wire);

  Rpc(Rpc&&) noexcept;
  Rpc& operator=(Rpc&&) noexcept;
  Rpc(const Rpc&) = delete;
  Rpc& operator=(const Rpc&) = delete;
  // Closes the command queue: the transport ends as on a shutdown, in the background.
  ~Rpc();

  // The agent's result for one request, within 30 seconds; an agent that misses the deadline is
  // stopped.
  [[nodiscard]] dovek_async::Async<Result> request(std::string method, Json params) const;
  // The same within `deadline` in place of the 30 seconds.
  [[nodiscard]] dovek_async::Async<Result> request_within(std::string method, Json params,
                                                          std::chrono::steady_clock::duration deadline) const;
  // The same, joining an identical shared request in flight; a timeout leaves the agent running.
  [[nodiscard]] dovek_async::Async<Result> request_shared(std::string method, Json params) const;
  // Writes a frame that expects no reply, within 30 seconds.
  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> send(Json frame) const;
  // Returns once the agent process and its whole group have been stopped.
  dovek_async::Async<void> shutdown() const;
  // The next frame that is no reply, or the error that ended the transport; none after the end.
  // One task at a time.
  [[nodiscard]] dovek_async::Async<std::optional<Item>> next_event() const;
  // The next frame of a turn, unless `deadline` passes first (Timeout) or `signal` wakes first
  // (none: the turn's state changed, look again); the transport's end is ProtocolUnavailable.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<Json>, Error>> next_event_until(
      std::optional<std::chrono::steady_clock::time_point> deadline, dovek_async::Wakeup& signal) const;

  [[nodiscard]] dovek_async::Async<Result> call(std::string method, Json params,
                                                std::chrono::steady_clock::duration deadline, bool shared) const;

  // The agent's process id, which is also its group's.
  pid_t pid() const;

  struct State;

 private:
  explicit Rpc(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace dovek_harness::transport
