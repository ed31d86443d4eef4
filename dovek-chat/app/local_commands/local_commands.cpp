/*
 * Carries out the commands that need no session and writes their output line by line to a sink.
 * One switch picks the command; changing the theme or the palette goes on to a coroutine that does
 * the saving on the blocking executor and turns a failure into text. The boolean result tells
 * whether the chat should end, which is true for quit alone.
 */
#include "dovek-chat/app/local_commands/local_commands.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-chat/app/changelog/changelog.h"
#include "dovek-tui/highlight.h"
#include "dovek-tui/theme.h"
#include "velmora-program/appearance.h"

namespace dovek_chat::app::local_commands {

dovek_async::Async<std::expected<void, std::string>> set_appearance(dovek_config::paths::Paths paths,
                                                                    dovek_async::Executor blocking, bool light,
                                                                    LineSink lines) {
  // The lambda borrows the coroutine's parameters. They are taken by value and live in its frame,
  // which is suspended until the work is done.
  auto op = dovek_async::run_blocking(
      blocking, [&]() { return velmora_program::appearance::set_appearance(paths, light, lines); });
  auto set = co_await std::move(op);
  if (!set) co_return std::unexpected(set.error().display());
  co_return std::expected<void, std::string>();
}

// Works as set_appearance does, with the theme's name passed on unchecked; a name that cannot be
// loaded comes back as the error.
dovek_async::Async<std::expected<void, std::string>> set_syntax_theme(dovek_config::paths::Paths paths,
                                                                      dovek_async::Executor blocking, std::string name,
                                                                      LineSink lines) {
  auto op = dovek_async::run_blocking(
      blocking, [&]() { return velmora_program::appearance::set_syntax_theme(paths, name, lines); });
  auto set = co_await std::move(op);
  if (!set) co_return std::unexpected(set.error().display());
  co_return std::expected<void, std::string>();
}

dovek_async::Async<std::expected<bool, std::string>> run(dovek_config::paths::Paths paths,
                                                         dovek_async::Executor blocking,
                                                         dovek_tui::slash::SlashCommand command, LineSink lines) {
  using Kind = dovek_tui::slash::SlashCommand::Kind;
  using Out = std::expected<bool, std::string>;
  switch (command.kind) {
    case Kind::Changelog:
      // The notes of the releases up to this one.
      for (const auto& line : dovek_chat::app::changelog::changelog_lines(dovek_chat::app::changelog::whats_new()))
        lines(line);
      co_return Out(false);
    case Kind::Quit:
      co_return Out(true);
    case Kind::Theme:
      if (!command.arg.empty()) {
        auto op = set_syntax_theme(std::move(paths), std::move(blocking), command.arg, lines);
        // A failed theme change is told as an ordinary line and the command still succeeds, unlike
        // a failed palette change, which is returned as an error.
        if (auto set = co_await std::move(op); !set) lines(set.error());
      } else {
        // With no theme configured the line reads "current syntax theme: adaptive default".
        lines("current syntax theme: " +
              dovek_tui::highlight::configured_syntax_theme_name().value_or("adaptive default"));
      }
      co_return Out(false);
    case Kind::Appearance: {
      if (command.arg.empty()) {
        lines(std::string("current appearance: ") +
              (dovek_tui::theme::theme() == dovek_tui::theme::Theme::Light ? "light" : "dark"));
        co_return Out(false);
      }
      auto parsed = dovek_tui::theme::parse(command.arg);
      // A word that is no palette, such as "blue", ends here before anything is saved.
      if (!parsed) {
        lines("unknown appearance: '" + command.arg + "' (allowed: light, dark)");
        co_return Out(false);
      }
      auto op = set_appearance(std::move(paths), std::move(blocking), *parsed == dovek_tui::theme::Theme::Light, lines);
      if (auto set = co_await std::move(op); !set) co_return Out(std::unexpected(std::move(set.error())));
      co_return Out(false);
    }
    // For this kind the argument holds the name that was typed: "frobnicate" gives "unknown
    // command: /frobnicate".
    case Kind::Unknown:
      lines("unknown command: /" + command.arg + ". type / to browse commands.");
      co_return Out(false);
    // Commands handled elsewhere, such as Kind::Model, print nothing and do not end the chat.
    default:
      co_return Out(false);
  }
}

}  // namespace dovek_chat::app::local_commands
