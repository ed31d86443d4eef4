#pragma once

// The project instruction files a session loaded, as the start-up banner lists them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovek_tui::startup_banner::context {

struct InstructionSource {
  std::filesystem::path path{};
  bool partial = false;  // only part of the file was used
};

struct ContextSources {
  std::vector<std::string> labels{};
  bool truncated = false;  // the instructions were cut to their budget

  // Labels relative to the workspace, else "~/..." under home, else the whole path; characters
  // that could disturb the terminal are escaped, and a partial file says so.
  static ContextSources make(const std::vector<InstructionSource>& sources, bool truncated,
                             const std::filesystem::path& workspace, const std::optional<std::filesystem::path>& home);
};

// Controls and the bidirectional overrides as "\t", "\n", "\r" or "\u{hex}".
std::string escape_label(std::string_view text);

}  // namespace dovek_tui::startup_banner::context
