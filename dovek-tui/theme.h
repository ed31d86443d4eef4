#pragma once

// The two variants of the interface's palette, for terminals with a dark or a light background,
// and the choice between them that every renderer asks for.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace dovek_tui::theme
