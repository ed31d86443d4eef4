#pragma once

// Custom slash commands: Markdown prompt templates in the `commands` folder under the state
// root, `<name>.md` each. Every call reads the folder again; an unusable file is skipped with a
// warning event and the others still load.

#include <filesystem>
#include <string>
#include <vector>

namespace dovek_runtime::commands {

inline constexpr size_t kMaxCommandBody = 32768;

struct Command {
  std::string name;
  std::string description;
  std::filesystem::path path;
  std::string body;  // the template, line ends normalised to "\n"

  friend bool operator==(const Command&, const Command&) = default;
};

struct CommandCatalog {
  // The valid commands of `folder`, by name in byte order. Two files of one name (extensions
  // that differ in letter case) both stay, ordered by their file names in byte order, so that
  // "x.MD" always comes before "x.md" whatever order the folder lists them in; lookups take the
  // first. A folder that is missing or cannot be listed gives an empty list.
  static std::vector<Command> discover(const std::filesystem::path& folder);
};

}  // namespace dovek_runtime::commands
