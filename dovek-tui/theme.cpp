/*
 * Settles which palette is in force and hands it out. A process-wide override comes first, then
 * the environment variable, then dark. startup_override works out a value that set_override can
 * store; while that value is empty, theme() goes back to the variable at each call.
 */
#include "dovek-tui/theme.h"

#include <atomic>
#include <cstdint>

#include "env/environment.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::theme {

namespace {

constexpr std::string_view kTermBg = "VELMORA_TERM_BG";

// Unset makes room for "no override" in a single atomic value, so a reader sees one whole state.
enum class Override : uint8_t { Unset, Dark, Light };
std::atomic<Override> g_override{Override::Unset};

// A missing value, invalid UTF-8 and an unknown name all give nullopt, so callers fall through to
// their next source.
std::optional<Theme> from_variable(const dovek_env::Environment& env) {
  auto value = env.get(kTermBg);
  if (!value || !dovek_text::is_valid_utf8(*value)) return std::nullopt;
  return parse(*value);
}

}  // namespace

std::optional<Theme> parse(std::string_view text) {
  auto trimmed = dovek_text::trim_white_space(text);
  if (dovek_text::iequals_ascii(trimmed, "dark")) return Theme::Dark;
  if (dovek_text::iequals_ascii(trimmed, "light")) return Theme::Light;
  return std::nullopt;
}

Theme theme_in(const std::optional<Theme>& override, const dovek_env::Environment& env) {
  if (override) return *override;
  return from_variable(env).value_or(Theme::Dark);
}

Theme theme() {
  if (auto o = current_override()) return *o;
  // The variable is read at every call: a theme set from outside shows at the next frame.
  return theme_in(std::nullopt, dovek_env::Environment::capture_variable(kTermBg));
}

// With the variable at "blue" and "light" configured, the result is Light; with the variable at
// "dark", it is Dark.
std::optional<Theme> startup_override(const dovek_env::Environment& env, const std::optional<std::string>& configured) {
  if (auto t = from_variable(env)) return t;
  if (configured) return parse(*configured);
  return std::nullopt;
}

// An empty argument clears the override. Relaxed order is enough, as no other data is published
// through this value.
void set_override(std::optional<Theme> theme) {
  g_override.store(!theme                  ? Override::Unset
                   : *theme == Theme::Dark ? Override::Dark
                                           : Override::Light,
                   std::memory_order_relaxed);
}

std::optional<Theme> current_override() {
  switch (g_override.load(std::memory_order_relaxed)) {
    case Override::Dark:
      return Theme::Dark;
    case Override::Light:
      return Theme::Light;
    case Override::Unset:
      break;
  }
  return std::nullopt;
}

const Palette& palette(Theme theme) {
  using custom_terminal::buffer::Indexed;
  using custom_terminal::buffer::Rgb;
  // Both palettes are built on the first call and live until the program ends, so the returned
  // reference stays valid.
  static const Palette dark{.text = Rgb{212, 212, 212},
                            .muted = Rgb{80, 80, 80},
                            .accent = Rgb{101, 173, 219},
                            .grey = Rgb{128, 128, 128},
                            .user_shade = Indexed{236},
                            .diff_added = Indexed{22},
                            .diff_removed = Indexed{52}};
  static const Palette light{.text = Rgb{31, 35, 40},
                             .muted = Rgb{176, 176, 176},
                             .accent = Rgb{47, 127, 179},
                             .grey = Rgb{108, 108, 108},
                             .user_shade = Indexed{254},
                             .diff_added = Indexed{194},
                             .diff_removed = Indexed{224}};
  return theme == Theme::Light ? light : dark;
}

}  // namespace dovek_tui::theme
