#include "dovek-tui/workspace_trust.h"

#include "dovek-tui/terminal.h"

namespace dovek_tui::workspace_trust {

std::expected<RawModeGuard, dovek_fs::io::IoError> RawModeGuard::enable(int in) {
  if (auto r = terminal::enable_raw_mode(in); !r) return std::unexpected(r.error());
  return RawModeGuard();
}

RawModeGuard::~RawModeGuard() {
  if (active_) (void)terminal::disable_raw_mode();
}

}  // namespace dovek_tui::workspace_trust
