#pragma once

// The slash commands the chat answers without its session: /changelog, /quit, /theme and
// /appearance with an argument, and an unknown command; and the palette and syntax theme the
// pickers choose, saved to config.toml and in force at once.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-tui/slash/slash.h"

namespace dovek_chat::app::local_commands {

// Appends one line to the transcript as a notice.
using LineSink = std::function<void(std::string_view)>;

// Runs `command`, its output going to `lines`: whether the chat should end, or the error's text.
// Commands that are not the ones above do nothing.
[[nodiscard]] dovek_async::Async<std::expected<bool, std::string>> run(dovek_config::paths::Paths paths,
                                                                       dovek_async::Executor blocking,
                                                                       dovek_tui::slash::SlashCommand command,
                                                                       LineSink lines);
// Saves and applies the palette, telling what it did through `lines`.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> set_appearance(dovek_config::paths::Paths paths,
                                                                                  dovek_async::Executor blocking,
                                                                                  bool light, LineSink lines);
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> set_syntax_theme(dovek_config::paths::Paths paths,
                                                                                    dovek_async::Executor blocking,
                                                                                    std::string name, LineSink lines);

}  // namespace dovek_chat::app::local_commands
