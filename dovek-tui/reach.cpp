/*
 * Names the route to a session's server in one short phrase, with one visitor overload for each
 * kind of reach. The two desktop kinds read the same.
 */
#include "dovek-tui/reach.h"

namespace dovek_tui::server_session {

namespace {

// "/run/app/s.sock" gives "app"; a bare "s.sock" or one directly under the root has no folder name
// and gives an empty string.
std::string desktop_folder(const std::filesystem::path& socket) {
  auto folder = socket.parent_path().filename();
  if (folder.empty() || folder == "." || folder == "..") return {};
  return folder.string();
}

}  // namespace

std::string display(const Reach& reach) {
  struct Visitor {
    std::string operator()(const reach::Daemon& d) const { return "Dovek daemon v" + d.version; }
    std::string operator()(const reach::Desktop& d) const { return "Desktop (" + desktop_folder(d.socket) + ")"; }
    std::string operator()(const reach::DesktopStaging& d) const {
      return "Desktop (" + desktop_folder(d.socket) + ")";
    }
    std::string operator()(const reach::TerminalOnly& t) const { return "this terminal only (" + t.reason + ")"; }
  };
  return std::visit(Visitor{}, reach);
}

}  // namespace dovek_tui::server_session
