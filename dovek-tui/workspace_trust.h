#pragma once

// The workspace-trust question: the dialog that draws the folder, what trust means and the two
// choices; and raw input for it: while the guard exists the terminal is in raw mode, its release
// leaves raw mode, an error dropped. The caller reads the keys and records the decision.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dovek-tui/custom_terminal/buffer.h"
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

inline constexpr std::string_view kSaveErrorPrefix = "Could not save workspace trust: ";

struct WorkspaceTrustDialog {
  std::string path;  // ill-formed UTF-8 replaced
  std::optional<std::string> error;
  bool persist = true;
  uint8_t selected = 0;  // 0 trust, 1 exit

  WorkspaceTrustDialog(std::string_view path_bytes, bool persist);
  // Shows why the decision was not saved and offers the choice again from the first option.
  void set_error(std::string_view message);
  void render(const custom_terminal::buffer::Rect& area, custom_terminal::buffer::Buffer& buffer) const;
};

}  // namespace dovek_tui::workspace_trust
