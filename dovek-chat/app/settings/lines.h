#pragma once

// The texts the settings commands say about what the server changed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/display/settings.h"

namespace dovek_chat::app::settings::settings_host {

using dovek_tui::display::settings::Effort;
using dovek_tui::display::settings::SessionSettings;

// "(effort: {})", or the fixed-effort line when the server kept another level than `requested`.
std::string effort_line(Effort requested, const SessionSettings& settings);
// The requested serving mode and the one the server last ran with.
std::string fast_status(const SessionSettings& settings);
// The line of serving mode `speed` (fast, ultra fast, else off).
std::string fast_line(dovek_protocol::v1::Speed speed);
// "(plan mode: ON)" or "(plan mode: OFF)".
std::string plan_line(bool on);
// The target of `/plan {argument}` while plan mode is `now`; the refusal of any other argument.
[[nodiscard]] std::expected<bool, std::string> plan_arg(std::string_view argument, bool now);
// What changed from `old_settings` to `new_settings`, "(no change)" when nothing did.
std::vector<std::string> model_lines(const SessionSettings& old_settings, const SessionSettings& new_settings);

}  // namespace dovek_chat::app::settings::settings_host
