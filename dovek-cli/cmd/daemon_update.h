#pragma once

// The daemon's update hook: on request it starts the update worker (this program with the hidden
// argument "daemon-update-worker"), waits until the worker says it runs, and reports the update
// operation that the worker keeps in `update/remote-operation.pb` under the state root.

#include <expected>
#include <filesystem>
#include <string_view>

#include "async/fwd.h"
#include "async/lock.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "env/environment.h"

namespace velmora::cmd::daemon_update {

inline constexpr std::string_view kFailedAnswer = "Could not read or start the device update. Try again.";
inline constexpr std::string_view kStale = "The update stopped before finishing. Try again.";

class DaemonUpdateControl {
 public:
  // The worker runs `executable` with `env`.
  DaemonUpdateControl(std::filesystem::path state_root, std::filesystem::path executable, dovek_env::Environment env)
      : state_root_(std::move(state_root)), executable_(std::move(executable)), env_(std::move(env)) {}

  // One request at a time: the running version and the current operation, or the error answer
  // (code Internal, kFailedAnswer) with the cause only in the log.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::DaemonUpdateResponse, dovek_protocol::v1::Error>>
  update(bool start);

 private:
  std::filesystem::path state_root_;
  std::filesystem::path executable_;
  dovek_env::Environment env_;
  dovek_async::Mutex mu_;
};

}  // namespace velmora::cmd::daemon_update
