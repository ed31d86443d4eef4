#include "daemon-link/remote_control/state.h"

namespace dovek_daemon_link::remote_control {

namespace {

namespace st = dovek_remote::status;

constexpr std::string_view kChatCommand = "/remote on";

std::string off_label() { return "off · " + std::string(kChatCommand); }
std::string off_notice(std::string_view command) {
  return "Remote control is off. Turn it on with `" + std::string(command) + "`.";
}

}  // namespace

std::string status_label(const RemoteState& state) {
  struct V {
    std::string operator()(const RemoteState::Relay& r) const {
      if (std::holds_alternative<st::Off>(r.status.value)) return off_label();
      return r.status.summary();
    }
    std::string operator()(const RemoteState::DaemonNotRunning& d) const {
      if (!d.name) return off_label();
      return "on · " + *d.name + " · the Dovek daemon is not running";
    }
    std::string operator()(const RemoteState::DaemonOutdated&) const {
      return "unknown · the Dovek daemon is outdated";
    }
    std::string operator()(const RemoteState::Unknown& u) const { return "unknown · " + u.message; }
  };
  return std::visit(V{}, state.value);
}

std::string status_notice(const RemoteState& state, std::string_view command) {
  const std::string cmd(command);
  struct V {
    const std::string& cmd;
    std::string operator()(const RemoteState::Relay& r) const {
      const auto& v = r.status.value;
      if (std::holds_alternative<st::Off>(v)) return off_notice(cmd);
      if (std::holds_alternative<st::Connecting>(v) || std::holds_alternative<st::Connected>(v))
        return r.status.sentence();
      if (std::holds_alternative<st::Stopped>(v)) return r.status.sentence() + " Run `" + cmd + "` to try again.";
      if (std::holds_alternative<st::SignInNeeded>(v))
        return r.status.sentence() + " Run `" + cmd + "` to sign in again.";
      return r.status.sentence() + " Run `" + cmd + "` to add it back.";
    }
    std::string operator()(const RemoteState::DaemonNotRunning& d) const {
      if (!d.name) return off_notice(cmd);
      return "Remote control is on as \"" + *d.name + "\", but the Dovek daemon is not running. Run `" + cmd +
             "` to start it.";
    }
    std::string operator()(const RemoteState::DaemonOutdated&) const {
      return "The running Dovek daemon is from an older Velmora and cannot report remote control. Run `" + cmd +
             "` to replace it once it is idle.";
    }
    std::string operator()(const RemoteState::Unknown& u) const { return u.message; }
  };
  return std::visit(V{cmd}, state.value);
}

}  // namespace dovek_daemon_link::remote_control
