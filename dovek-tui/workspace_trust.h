#pragma once

// Raw input for the workspace-trust prompt: while the guard exists the terminal is in raw mode;
// its release leaves raw mode, an error dropped.

#include <expected>

#include "fs/io_error.h"

namespace dovek_tui::workspace_trust {

class RawModeGuard {
 public:
  [[nodiscard]] static std::expected<RawModeGuard, dovek_fs::io::IoError> enable(int in);
  RawModeGuard(RawModeGuard&& o) noexcept : active_(o.active_) { o.active_ = false; }
  RawModeGuard& operator=(RawModeGuard&&) = delete;
  RawModeGuard(const RawModeGuard&) = delete;
  ~RawModeGuard();

 private:
  RawModeGuard() = default;
  bool active_ = true;
};

}  // namespace dovek_tui::workspace_trust
