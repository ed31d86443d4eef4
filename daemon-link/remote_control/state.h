#pragma once

// What the front ends know about remote control, and the label and notice that tell it.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dovek-remote/status.h"

namespace dovek_daemon_link::remote_control {

struct RemoteState {
  struct Relay {
    dovek_remote::status::RelayStatus status;
  };
  // No daemon runs; the saved name while the settings say remote control is on.
  struct DaemonNotRunning {
    std::optional<std::string> name;
  };
  // A daemon of an older program runs; it cannot report remote control.
  struct DaemonOutdated {};
  struct Unknown {
    std::string message;
  };
  std::variant<Relay, DaemonNotRunning, DaemonOutdated, Unknown> value;
};

// The one-line label of the chat's displays and the diagnostics.
std::string status_label(const RemoteState& state);
// The full notice; `command` ("velmora remote-control on", "/remote on") fills every command slot.
std::string status_notice(const RemoteState& state, std::string_view command);

}  // namespace dovek_daemon_link::remote_control
