#pragma once

// How the interface reaches the server of a session, which the stage and the status lines draw.
// The chat's session (dovek-chat/session/state.h) keeps its reach under these names.

#include <filesystem>
#include <string>
#include <variant>

namespace dovek_tui::server_session {

// How the interface reaches the server of a session.
namespace reach {
struct Daemon {
  std::string version;
  friend bool operator==(const Daemon&, const Daemon&) = default;
};
// The desktop application's server, production and staging.
struct Desktop {
  std::filesystem::path socket;
  friend bool operator==(const Desktop&, const Desktop&) = default;
};
struct DesktopStaging {
  std::filesystem::path socket;
  friend bool operator==(const DesktopStaging&, const DesktopStaging&) = default;
};
struct TerminalOnly {
  std::string reason;
  friend bool operator==(const TerminalOnly&, const TerminalOnly&) = default;
};
}  // namespace reach
using Reach = std::variant<reach::Daemon, reach::Desktop, reach::DesktopStaging, reach::TerminalOnly>;

// "Dovek daemon v{}", "Desktop ({})" with the folder holding the socket, "this terminal only ({})".
std::string display(const Reach& reach);

}  // namespace dovek_tui::server_session
