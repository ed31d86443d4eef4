#include "dovek-chat/program/trust_dialog.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "dovek-tui/alt_screen.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/custom_terminal/terminal.h"
#include "dovek-tui/terminal.h"
#include "dovek-tui/workspace_trust.h"
#include "fs/file.h"

namespace dovek_chat::program::run_trust {

namespace {

namespace input = dovek_tui::custom_terminal::input;
namespace terminal = dovek_tui::custom_terminal::terminal;
using dovek_tui::workspace_trust::WorkspaceTrustDialog;

// How long a lone ESC waits for the rest of a sequence, and how often the size is looked at.
constexpr int kPollMillis = 50;

velmora_program::CliError io_failure(const dovek_fs::io::IoError& e) { return velmora_program::CliError(e.message()); }

// The next events of the terminal; none once its input has ended. A change of the screen's size
// counts as an event of its own, with nothing to hand on.
[[nodiscard]] std::expected<std::optional<std::vector<input::Event>>, velmora_program::CliError> next_events(
    int in, int out, input::Parser& parser, terminal::Size shown) {
  char buf[256];
  // How long the terminal has been silent inside a paste whose end marker has not come.
  std::chrono::milliseconds silent{0};
  for (;;) {
    pollfd p{.fd = in, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, kPollMillis);
    if (ready < 0) {
      // A signal, such as the continue after a stop: the caller draws again.
      if (errno == EINTR) return std::vector<input::Event>{};
      return std::unexpected(io_failure(dovek_fs::io::IoError::last_os_error()));
    }
    if (ready == 0) {
      if (parser.pending()) return parser.flush_pending();
      if (parser.in_paste()) {
        silent += std::chrono::milliseconds(kPollMillis);
        if (silent >= input::kPasteQuiet) return parser.flush_pending();
      }
      auto size = terminal::screen_size(out);
      if (!size) return std::unexpected(io_failure(size.error()));
      if (*size != shown) return std::vector<input::Event>{};
      continue;
    }
    auto n = dovek_fs::file::read_some(in, buf, sizeof buf);
    if (!n) return std::unexpected(io_failure(n.error()));
    if (*n == 0) return std::nullopt;
    silent = std::chrono::milliseconds{0};
    auto events = parser.feed(std::string_view(buf, *n));
    if (!events.empty()) return events;
  }
}

}  // namespace

KeyEffect trust_dialog_key(WorkspaceTrustDialog& dialog, const input::Key& key) {
  using input::KeyCode;
  switch (key.code) {
    case KeyCode::Up:
      dialog.selected = 0;
      return KeyEffect::None;
    case KeyCode::Down:
      dialog.selected = 1;
      return KeyEffect::None;
    case KeyCode::Enter:
      return dialog.selected == 0 ? KeyEffect::Accept : KeyEffect::Decline;
    case KeyCode::Esc:
      dialog.selected = 1;
      return KeyEffect::Decline;
    case KeyCode::Char:
      if (key.modifiers & input::mods::kCtrl) return key.ch == U'c' ? KeyEffect::Decline : KeyEffect::None;
      if (key.ch == U'1') {
        dialog.selected = 0;
        return KeyEffect::Accept;
      }
      if (key.ch == U'2') {
        dialog.selected = 1;
        return KeyEffect::Decline;
      }
      return KeyEffect::None;
    default:
      return KeyEffect::None;
  }
}

std::expected<bool, velmora_program::CliError> run_trust_dialog(
    int in, int out, const dovek_config::trust::TrustTarget& target, bool can_persist,
    const std::function<std::expected<void, velmora_program::CliError>()>& save, bool colour) {
  // A signal that ends the process meanwhile puts the terminal back first.
  dovek_tui::terminal::FatalRestore restore(out);
  auto raw = dovek_tui::workspace_trust::RawModeGuard::enable(in);
  if (!raw) return std::unexpected(io_failure(raw.error()));
  auto alt = dovek_tui::alt_screen::AltScreenGuard::enter(out);
  if (!alt) return std::unexpected(io_failure(alt.error()));
  // Declared after the guards: the cursor comes back before the screen and the mode do.
  auto term = terminal::Terminal::fixed(out, {});
  term.set_colour(colour);
  WorkspaceTrustDialog dialog(target.root.native(), can_persist);
  input::Parser parser;
  terminal::Size shown;
  for (;;) {
    auto size = terminal::screen_size(out);
    if (!size) return std::unexpected(io_failure(size.error()));
    if (*size != shown) {
      term.set_viewport_area({.x = 0, .y = 0, .width = size->width, .height = size->height});
      shown = *size;
    }
    // Back from a stop: the shell wrote over the screen.
    if (dovek_tui::terminal::take_continued()) term.invalidate_previous_buffer();
    dialog.render(term.viewport_area(), term.current_buffer());
    if (auto r = terminal::flush_buffer_diff(term); !r) return std::unexpected(io_failure(r.error()));
    if (auto r = term.hide_cursor(); !r) return std::unexpected(io_failure(r.error()));
    term.swap_buffers();

    auto events = next_events(in, out, parser, shown);
    if (!events) return std::unexpected(events.error());
    if (!*events) return false;
    for (const auto& event : **events) {
      const auto* key = std::get_if<input::Key>(&event);
      if (!key) continue;
      const KeyEffect effect = trust_dialog_key(dialog, *key);
      if (effect == KeyEffect::Decline) return false;
      if (effect != KeyEffect::Accept) continue;
      if (!can_persist) return true;  // the dialog tells them it holds for this run only
      auto saved = save();
      if (saved) return true;
      dialog.set_error(saved.error().display());
      break;  // keys typed ahead answered the question before the error was shown
    }
  }
}

velmora_program::run_trust::AskTrust terminal_trust_dialog(bool colour) {
  return [colour](const dovek_config::trust::TrustTarget& target, bool can_persist,
                  const std::function<std::expected<void, velmora_program::CliError>()>& save)
             -> std::expected<bool, velmora_program::CliError> {
    if (::isatty(STDIN_FILENO) != 1)
      return std::unexpected(velmora_program::CliError(std::string(velmora_program::run_trust::kStdinNotATty)));
    return run_trust_dialog(STDIN_FILENO, STDOUT_FILENO, target, can_persist, save, colour);
  };
}

}  // namespace dovek_chat::program::run_trust
