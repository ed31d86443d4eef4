#pragma once

// The chat's own settings in config.toml: the status line's rows, the default model of new chats
// and whether follow-up suggestions are asked for. Each write goes through config.lock.

#include <expected>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "config/paths.h"
#include "config/status_line.h"
#include "dovek-tui/display/settings.h"

namespace dovek_chat::app::hosting::saved_settings {

// The word `reasoning_effort` gets for a session's effort code; empty clears it.
std::string effort_word(std::optional<dovek_protocol::v1::Effort> effort);
// The `service_tier` word of a session's speed index.
std::string speed_word(dovek_protocol::v1::Speed speed);

// Writes the status line's rows and colour choice, on `blocking`: the failure's text.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> save_status_line(
    dovek_config::paths::Paths paths, dovek_async::Executor blocking,
    dovek_config::status_line::StatusLineConfig config);
// Saves the session's provider, model, effort and (for the product's own provider) speed as the
// defaults of new chats, on `blocking`: the failure's text.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> save_default_model(
    dovek_config::paths::Paths paths, dovek_async::Executor blocking,
    dovek_tui::display::settings::SessionSettings settings);
// Whether config.toml asks for follow-up suggestions; not when it cannot be read.
bool prompt_suggestions(const dovek_config::paths::Paths& paths);

}  // namespace dovek_chat::app::hosting::saved_settings
