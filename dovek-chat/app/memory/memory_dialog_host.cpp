/*
 * Carries out what the user chose in the memory dialog and hands the result back to that dialog as
 * an overlay change. Copying a path and editing a file are handled here; the other choices go to
 * the memory host together with the current plan mode. Errors from these actions are shown in the
 * dialog, and the chat goes on; only a failed terminal write while copying ends the command as
 * failed. The dialog is looked up again before each update, so a result that finds it closed is
 * dropped.
 */
#include "dovek-chat/app/memory/memory_dialog_host.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-chat/app/composer/external_editor_host.h"
#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/memory/memory_actions.h"
#include "dovek-chat/app/memory/memory_service.h"
#include "dovek-chat/session/settings.h"
#include "env/environment.h"
#include "formats/base64.h"

namespace dovek_chat::app::memory {

namespace {

namespace outcome = commands::outcome;

// Without a session there is no plan mode to respect, so the answer is false and the action may go
// on.
[[nodiscard]] dovek_async::Async<std::expected<bool, std::string>> in_plan_mode(commands::Context& ctx) {
  if (!ctx.session.session) co_return false;
  auto op = dovek_chat::session::settings::plan_mode(*ctx.session.session);
  co_return co_await std::move(op);
}

// The memory file opened in the user's editor, the terminal lent to it meanwhile.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> edit_memory_file(std::string path,
                                                                                    commands::Context& ctx) {
  namespace eh = dovek_chat::app::composer::external_editor_host;
  // Asked before the editor is looked up or the terminal is given away, so a refusal leaves the
  // screen alone.
  auto plan = co_await in_plan_mode(ctx);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  if (*plan) co_return std::unexpected(std::string(memory_actions::kPlanMode));
  auto env = dovek_env::Environment::capture();
  auto command = eh::resolve_editor_command(env);
  if (!command) co_return std::unexpected(command.error().message());
  if (auto r = eh::suspend(ctx.terminal); !r) co_return std::unexpected(r.error().message());
  // The lambda borrows the command, path and environment from this coroutine's frame. That holds
  // because the job is awaited before any of them goes away.
  auto run_op = dovek_async::run_blocking(ctx.session.blocking, [&] { return eh::run_editor(*command, path, env); });
  auto ran = co_await std::move(run_op);
  // The terminal is taken back before the editor's own result is looked at, so a failed editor
  // does not leave it suspended. If both fail, the error from resuming is the one returned.
  if (auto r = eh::resume(ctx.terminal); !r) co_return std::unexpected(r.error().message());
  if (!ran) co_return std::unexpected(ran.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace

dovek_async::Async<commands::Outcome> run_dialog_action(dovek_tui::memory_dialog::MemoryDialogOutcome action,
                                                        commands::Context& ctx) {
  namespace mo = dovek_tui::memory_dialog::outcome;
  // May be null when the chat has no memory; listing then gives the missing-service text in place
  // of data.
  const auto* host = ctx.session.memory.get();
  auto& changes = ctx.interface.overlay_changes();
  auto listing = [&]() -> std::expected<dovek_tui::memory_dialog::MemoryData, std::string> {
    if (!host) return std::unexpected(hosting::session_context::missing_service("memory"));
    return host->memory_state();
  };
  if (auto* copy = std::get_if<mo::CopyPath>(&action)) {
    // The OSC 52 sequence asks the terminal to set its clipboard: "c" selects the clipboard, the
    // path follows in base64, and the BEL byte ends it.
    std::string osc = "\x1b]52;c;";
    dovek_formats::append_base64(osc, copy->path);
    osc += '\a';
    if (auto r = ctx.terminal.write_and_flush(osc); !r) co_return outcome::Failed{r.error().message()};
    if (ctx.dialogs.dialog_as<dovek_tui::memory_dialog::MemoryDialogState>())
      (void)changes.change(dialogs::change::MemoryActionFinished{listing()});
    co_return outcome::Continue{};
  }
  if (auto* edit = std::get_if<mo::EditFile>(&action)) {
    auto op = edit_memory_file(std::move(edit->path), ctx);
    auto edited = co_await std::move(op);
    // Checked after the wait, since the dialog may have closed while the editor was open. A good
    // edit refreshes the list; a failed edit, or a list that cannot be read afterwards, is
    // reported as a finished action with its error.
    if (ctx.dialogs.dialog_as<dovek_tui::memory_dialog::MemoryDialogState>()) {
      if (!edited) {
        (void)changes.change(dialogs::change::MemoryActionFinished{std::unexpected(std::move(edited.error()))});
      } else if (auto data = listing()) {
        (void)changes.change(dialogs::change::MemoryRefreshed{std::move(*data)});
      } else {
        (void)changes.change(dialogs::change::MemoryActionFinished{std::move(data)});
      }
    }
    co_return outcome::Continue{};
  }
  // A switch that took leaves the dialog where it was, showing the new values.
  const bool a_switch =
      std::holds_alternative<mo::SetUseMemories>(action) || std::holds_alternative<mo::SetGenerateMemories>(action);
  // The empty error only gives the variable a value to start with; each branch below replaces it.
  std::expected<dovek_tui::memory_dialog::MemoryData, std::string> result = std::unexpected(std::string());
  if (auto plan = co_await in_plan_mode(ctx); !plan) {
    result = std::unexpected(std::move(plan.error()));
  } else if (!host) {
    result = listing();
  } else {
    // Plan mode is passed along and not refused here, unlike for an edit. The action is moved from
    // at this point, which is why its kind was noted above.
    auto op = host->run_memory_action(std::move(action), *plan);
    result = co_await std::move(op);
  }
  if (ctx.dialogs.dialog_as<dovek_tui::memory_dialog::MemoryDialogState>()) {
    // A switch that failed does not count as a refresh: it takes the other branch, which carries
    // the error.
    if (a_switch && result) (void)changes.change(dialogs::change::MemoryRefreshed{std::move(*result)});
    else (void)changes.change(dialogs::change::MemoryActionFinished{std::move(result)});
  }
  co_return outcome::Continue{};
}

}  // namespace dovek_chat::app::memory
