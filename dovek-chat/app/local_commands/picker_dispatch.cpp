/*
 * Carries out one preference choice: the matching save command runs first, speaking through a sink
 * that gathers its lines, and the gathered lines then go to the transcript in a single Reply
 * block. The two saves differ in how a failure travels, since one comes back as the caller's error
 * and the other joins the lines to be shown.
 */
#include "dovek-chat/app/local_commands/picker_dispatch.h"

#include <vector>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-chat/app/dialogs/dialog.h"
#include "dovek-chat/app/local_commands/local_commands.h"
#include "dovek-tui/highlight.h"

namespace dovek_chat::app::local_commands::picker_dispatch {

dovek_async::Async<std::expected<void, std::string>> dispatch_picker_outcome(dialogs::DialogAction action,
                                                                             hosting::TranscriptWriter& out,
                                                                             Terminal& terminal,
                                                                             dovek_config::paths::Paths paths,
                                                                             dovek_async::Executor blocking) {
  using Out = std::expected<void, std::string>;
  std::vector<std::string> said;
  // The command reports while it is awaited, so the list it fills has to live in this coroutine's
  // frame; each view is copied into a string of its own.
  auto sink = [&said](std::string_view line) { said.emplace_back(line); };
  if (auto* a = std::get_if<dialogs::dialog_action::Appearance>(&action.kind)) {
    auto op = local_commands::set_appearance(std::move(paths), std::move(blocking),
                                             a->value == dovek_tui::theme::Theme::Light, sink);
    if (auto set = co_await std::move(op); !set) co_return Out(std::unexpected(set.error()));
  } else if (auto* t = std::get_if<dialogs::dialog_action::SyntaxTheme>(&action.kind)) {
    auto op = local_commands::set_syntax_theme(std::move(paths), std::move(blocking), t->name, sink);
    // A failed theme save puts the configured theme back and still reaches the commit below, so
    // the caller sees success.
    if (auto set = co_await std::move(op); !set) {
      dovek_tui::highlight::restore_configured_syntax_theme();
      said.push_back("syntax theme unchanged: " + set.error());
    }
  } else {
    co_return Out(std::unexpected(std::string("only preferences are saved by the picker dispatch")));
  }
  if (said.empty()) co_return Out();
  std::vector<Line> lines;
  for (auto& s : said) lines.push_back(Line::raw(std::move(s)));
  if (auto r = out.commit(dovek_tui::commit::BlockKind::Reply, std::move(lines), terminal); !r)
    co_return Out(std::unexpected(r.error().message()));
  co_return Out();
}

}  // namespace dovek_chat::app::local_commands::picker_dispatch
