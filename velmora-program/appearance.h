#pragma once

// User settings the chat changes while it runs and start-up applies once: the terminal
// background, the syntax theme and the two memory switches. Each change is saved under config.lock before the
// running process takes it up.

#include <expected>
#include <functional>
#include <string_view>

#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config

namespace dovek_env {
class Environment;
}

namespace velmora_program::appearance {

// Shows one line to the user.
using Emit = std::function<void(std::string_view)>;

// The start-up background: VELMORA_TERM_BG when it names one, else the saved `term_bg`.
void term_bg_override(const dovek_config::Config& config, const dovek_env::Environment& env);

// Saves `term_bg`, then switches the palette, sets up highlighting again for it (a problem is
// only a "warning: " line) and emits "(appearance: dark|light)".
[[nodiscard]] std::expected<void, CliError> set_appearance(const dovek_config::paths::Paths& paths, bool light,
                                                           const Emit& emit);

// Loads the theme (built-in, or `<name>.tmTheme` in the themes folder) before anything is
// written, saves `syntax_theme`, installs the theme and emits "(syntax theme: <name>)".
[[nodiscard]] std::expected<void, CliError> set_syntax_theme(const dovek_config::paths::Paths& paths,
                                                             std::string_view name, const Emit& emit);

enum class MemorySwitch { UseMemories, GenerateMemories };

// Sets one switch of the `memory` table, creating the table when missing; the other stays as it is.
[[nodiscard]] std::expected<void, CliError> set_memory_switch(const dovek_config::paths::Paths& paths,
                                                              MemorySwitch which, bool value);

}  // namespace velmora_program::appearance
