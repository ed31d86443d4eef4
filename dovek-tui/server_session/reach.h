#pragma once

// Where a session runs: on the Dovek daemon, on the desktop application's background server, or
// in this terminal only.

#include <filesystem>
#include <string>
#include <variant>

namespace dovek_tui::server_session {

struct Reach {
  struct Daemon {
    std::string version;
  };
  struct Desktop {
    std::filesystem::path folder;
  };
  struct Local {
    std::string reason;
  };
  std::variant<Daemon, Desktop, Local> where;

  // "Dovek daemon v{}", "Desktop ({})" or "this terminal only ({})".
  std::string display() const;
  // The same kind with the same payload; desktop folders compared component by component.
  friend bool operator==(const Reach& a, const Reach& b);
};

}  // namespace dovek_tui::server_session
