#pragma once

// The argument text of the `/remember` command: an optional scope word, then what to remember.

#include <cstdint>
#include <string_view>

namespace dovek_tui::display::memory {

enum class MemoryScope : uint8_t { Global, Project };

struct RememberArgs {
  MemoryScope scope;
  std::string_view text;
  friend bool operator==(const RememberArgs&, const RememberArgs&) = default;
};

// "global ..." or "project ..." names the scope; otherwise the whole trimmed text is remembered
// in the default scope (project when `project_default`).
RememberArgs parse_remember_args(std::string_view args, bool project_default);

}  // namespace dovek_tui::display::memory
