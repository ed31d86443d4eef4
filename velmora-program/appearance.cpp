/*
 * Applies the terminal background at start-up and saves the settings that the chat changes. Each
 * setter edits the config in a callback given to config_lock::update and returns on its error
 * before touching the display, so a failed save leaves the running palette and highlighter as they
 * were. The two display setters then update dovek_tui and report through Emit, while the memory
 * switch is only saved.
 */
#include "velmora-program/appearance.h"

#include "config/config.h"
#include "config/paths.h"
#include "dovek-tui/highlight.h"
#include "dovek-tui/theme.h"
#include "velmora-program/config_lock.h"

namespace velmora_program::appearance {

void term_bg_override(const dovek_config::Config& config, const dovek_env::Environment& env) {
  dovek_tui::theme::set_override(dovek_tui::theme::startup_override(env, config.term_bg));
}

std::expected<void, CliError> set_appearance(const dovek_config::paths::Paths& paths, bool light, const Emit& emit) {
  // Read first so that a file that cannot be read fails before the lock.
  auto loaded = dovek_config::Config::load(paths);
  if (!loaded) return std::unexpected(CliError(loaded.error().to_string()));
  const std::optional<std::string> theme = loaded->syntax_theme;
  const std::string_view name = light ? "light" : "dark";
  // The edit is made on the Config that update passes in, not on `loaded`, so the earlier read
  // serves only for the theme name.
  auto ok = config_lock::update(paths, [&](dovek_config::Config& c) -> std::expected<void, CliError> {
    if (auto set = c.set("term_bg", name); !set) return std::unexpected(CliError(set.error().to_string()));
    return {};
  });
  if (!ok) return ok;
  // Has to come before highlighting is set up, which depends on the background in force.
  dovek_tui::theme::set_override(light ? dovek_tui::theme::Theme::Light : dovek_tui::theme::Theme::Dark);
  // The default theme follows the background; a saved theme that is gone falls back to it.
  if (auto problem = dovek_tui::highlight::initialize_syntax_theme(theme, paths.themes_dir()))
    emit("warning: " + *problem);
  emit("(appearance: " + std::string(name) + ")");
  return {};
}

std::expected<void, CliError> set_syntax_theme(const dovek_config::paths::Paths& paths, std::string_view name,
                                               const Emit& emit) {
  auto theme = dovek_tui::highlight::load_syntax_theme(name, paths.themes_dir());
  if (!theme)
    return std::unexpected(CliError("syntax theme '" + std::string(name) + "' was not found or could not be loaded"));
  auto ok = config_lock::update(paths, [&](dovek_config::Config& c) -> std::expected<void, CliError> {
    if (auto set = c.set("syntax_theme", name); !set) return std::unexpected(CliError(set.error().to_string()));
    return {};
  });
  if (!ok) return ok;
  // Hands over the theme loaded at the top, so what is installed is what was checked before the
  // save.
  dovek_tui::highlight::set_configured_syntax_theme(std::string(name), paths.themes_dir(), std::move(*theme));
  emit("(syntax theme: " + std::string(name) + ")");
  return {};
}

std::expected<void, CliError> set_memory_switch(const dovek_config::paths::Paths& paths, MemorySwitch which,
                                                bool value) {
  return config_lock::update(paths, [&](dovek_config::Config& c) -> std::expected<void, CliError> {
    // Reading through an empty optional is undefined, so the table is made first. In a new table
    // the other switch has its default value.
    if (!c.memory) c.memory.emplace();
    (which == MemorySwitch::UseMemories ? c.memory->use_memories : c.memory->generate_memories) = value;
    return {};
  });
}

}  // namespace velmora_program::appearance
