#pragma once

// The command line's remote-control requests to the running Dovek daemon, over its
// remote-control socket, and the turning on and off of remote control that ends with them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "config/paths.h"
#include "daemon-link/paths.h"
#include "daemon-link/remote_control/state.h"
#include "daemon-link/start.h"
#include "dovek-remote/local.h"
#include "dovek-remote/status.h"

namespace dovek_daemon_link::remote_control::daemon {

using dovek_remote::status::RelayStatus;

// A relay status, or a failure text (a whole sentence).
using Answer = std::expected<RelayStatus, std::string>;

inline constexpr std::string_view kNoAnswer = "The Dovek daemon did not answer about remote control.";
inline constexpr auto kApplyTimeout = std::chrono::seconds(15);
inline constexpr auto kStatusTimeout = std::chrono::seconds(2);
inline constexpr auto kConnectLimit = std::chrono::seconds(20);
inline constexpr auto kConnectPoll = std::chrono::milliseconds(200);

// One request on the remote-control socket, run on `pool`; any failure is kNoAnswer.
[[nodiscard]] dovek_async::Async<Answer> ask_socket(DaemonPaths paths, dovek_remote::local::Request request,
                                                    std::chrono::milliseconds timeout, dovek_async::Executor pool);
// Makes the daemon apply the saved settings (15 s); the status it then reports.
[[nodiscard]] dovek_async::Async<Answer> apply(DaemonPaths paths, dovek_async::Executor pool);
// apply, then the status every 200 ms while it is connecting, for up to 20 s.
[[nodiscard]] dovek_async::Async<Answer> wait_connected(DaemonPaths paths, dovek_async::Executor pool);

// The daemon's answer, or why there is none: not running, too old, or a failure text.
[[nodiscard]] dovek_async::Async<RemoteState> ask_daemon(dovek_config::paths::Paths settings,
                                                         std::chrono::milliseconds timeout, dovek_async::Executor pool);
// ask_daemon with 2 s.
[[nodiscard]] dovek_async::Async<RemoteState> status(dovek_config::paths::Paths settings, dovek_async::Executor pool);

struct OnOutcome {
  enum class Kind : uint8_t { Connected, NotConnected, SignInNeeded };
  Kind kind = Kind::NotConnected;
  std::string sentence;
};

// Enables remote control (creating the settings, or renaming them with `name`), makes sure a
// current daemon runs and waits until it connects; the outcome, or a failure text.
[[nodiscard]] dovek_async::Async<std::expected<OnOutcome, std::string>> set_on(dovek_config::paths::Paths settings,
                                                                               std::optional<std::string> name,
                                                                               Launch launch,
                                                                               dovek_async::Executor pool);
// Disables remote control and has a running daemon apply that; a sentence, or a failure text.
[[nodiscard]] dovek_async::Async<std::expected<std::string, std::string>> set_off(dovek_config::paths::Paths settings,
                                                                                  Launch launch,
                                                                                  dovek_async::Executor pool);

}  // namespace dovek_daemon_link::remote_control::daemon
