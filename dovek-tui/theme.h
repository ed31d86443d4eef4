#pragma once

// The two variants of the interface's palette, for terminals with a dark or a light background,
// and the choice between them that every renderer asks for.

#include <optional>
#include <string>
#include <string_view>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_env {
class Environment;
}

namespace dovek_tui::theme {

enum class Theme { Dark, Light };

// "dark" or "light", ignoring surrounding white space and ASCII case.
std::optional<Theme> parse(std::string_view text);

// The theme in force: the start-up override when one was set, else VELMORA_TERM_BG read afresh
// (a valid name picks its theme), else dark.
Theme theme();

// The same choice against a given environment, for callers that hold one.
Theme theme_in(const std::optional<Theme>& override, const dovek_env::Environment& env);

// The start-up override: VELMORA_TERM_BG when it names a theme, else the configured `term_bg`
// when that does, else none.
std::optional<Theme> startup_override(const dovek_env::Environment& env, const std::optional<std::string>& configured);

// Sets the process-wide override once, at start-up, before the interface draws.
void set_override(std::optional<Theme> theme);
std::optional<Theme> current_override();

// The colours of one variant.
struct Palette {
  custom_terminal::buffer::Color text;          // menu dialog text, unselected menu rows
  custom_terminal::buffer::Color muted;         // menu dialog borders and titles
  custom_terminal::buffer::Color accent;        // selected rows, headers, mentions, links
  custom_terminal::buffer::Color grey;          // the parent part of path-like labels
  custom_terminal::buffer::Color user_shade;    // background of user messages
  custom_terminal::buffer::Color diff_added;    // background of added diff lines
  custom_terminal::buffer::Color diff_removed;  // background of removed diff lines
};

const Palette& palette(Theme theme);
// The palette of the theme in force.
inline const Palette& palette() { return palette(theme()); }

}  // namespace dovek_tui::theme
