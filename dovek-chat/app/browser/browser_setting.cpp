/*
 * Carries out one browser setting as a spawned task while a loop keeps the interface alive. Each
 * pass draws, then waits for whichever comes first: the task's end, terminal input or an App
 * event. Once the task ends or the wait is given up, the outcome is written to the transcript and
 * the settings dialog opens again.
 */
#include "dovek-chat/app/browser/browser_setting.h"

#include "async/awaitable.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/task.h"
#include "dovek-chat/app/browser/browser_menu.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/interface_loop.h"
#include "velmora-program/browser_settings.h"

namespace dovek_chat::app::browser {

namespace {

namespace outcome = commands::outcome;

using BrowserAction = velmora_program::browser_settings::BrowserSettingsAction;

// Compares as integers, so a number that names no action simply matches nothing.
constexpr bool is_browser_action(int32_t action, BrowserAction named) { return action == static_cast<int32_t>(named); }

std::string_view browser_status(int32_t action) {
  if (is_browser_action(action, BrowserAction::CheckChrome)) return "Checking connected Google Chrome profiles\u2026";
  if (is_browser_action(action, BrowserAction::InstallPelko)) return "Setting up Pelko\u2026";
  if (is_browser_action(action, BrowserAction::CheckPelko)) return "Checking connected Pelko profiles\u2026";
  // Also covers numbers that name no action; BrowserMenu::run turns those down with an error.
  return "Checking browser settings\u2026";
}

}  // namespace

// A browser setting runs while the screen is kept drawn and the App's events handled; Esc gives
// up waiting on the actions that ask another program: a check then ends with its command, an
// installation goes on by itself.
dovek_async::Async<commands::Outcome> run_setting(int32_t action, commands::Context& ctx) {
  auto& loop = ctx.interface.loop();
  if (!ctx.session.browser) co_return outcome::Failed{hosting::session_context::missing_service("browser settings")};
  const auto& menu = *ctx.session.browser;
  // Written before the task is spawned, so if this fails no setting has been started.
  if (auto r = commands::commit_lines(ctx.out, ctx.terminal, {std::string(browser_status(action))}); !r)
    co_return outcome::Failed{r.error()};
  // For the other actions Esc is ignored and the loop keeps waiting, so a change to the settings
  // is not abandoned halfway by a key press.
  const bool may_abandon = is_browser_action(action, BrowserAction::CheckChrome) ||
                           is_browser_action(action, BrowserAction::InstallPelko) ||
                           is_browser_action(action, BrowserAction::CheckPelko);
  auto ex = co_await dovek_async::current_executor();
  // Spawned once, outside the loop, so the action keeps running while the passes below start and
  // drop their waits on it.
  auto task = dovek_async::spawn(ex, menu.run(action));
  std::optional<std::expected<std::string, std::string>> result;
  while (!result) {
    if (auto r = loop.draw(ctx.terminal); !r) co_return outcome::Failed{r.error().message()};
    // Fresh on each pass, so a value left from an earlier wait cannot be mistaken for this one's
    // winner.
    std::optional<std::expected<std::string, std::string>> ended;
    std::optional<std::optional<dovek_tui::custom_terminal::input::Event>> term;
    std::optional<std::optional<event::AppEvent>> appev;
    {
      // The events' wait takes nothing: an event that comes as another wins stays queued.
      auto op = dovek_async::first_of(dovek_async::into(task.join(), ended),
                                      dovek_async::into(ctx.interface.terminal_input().next(), term),
                                      dovek_async::until_ready(loop.app_events().readiness()));
      // The index 2 stands for the third wait, the readiness of the App's events. Only then is an
      // event taken, and try_recv may still come back empty, hence the double test of appev below.
      if (co_await std::move(op) == 2) appev.emplace(loop.app_events().try_recv());
    }
    if (ended) {
      // Ends the loop by its condition; the breaks below leave result empty, which is how the code
      // after the loop tells a stopped wait from a finished action.
      result = std::move(*ended);
    } else if (term) {
      if (!*term) break;  // the end of input: stop waiting
      // Other terminal events, and keys other than Esc, are consumed here without effect.
      const auto* key = std::get_if<dovek_tui::custom_terminal::input::Key>(&**term);
      if (may_abandon && key && key->code == dovek_tui::custom_terminal::input::KeyCode::Esc) break;
    } else if (appev && *appev) {
      if (auto r = loop.handle_idle_app_event(std::move(**appev), ctx.terminal); !r)
        co_return outcome::Failed{r.error().message()};
    }
  }
  if (!result) task.abort();
  // A failed action is reported as an ordinary line, like a successful one, and does not make the
  // outcome Failed.
  std::string said = !result ? std::string("Stopped waiting for browser settings.")
                             : (*result ? std::move(**result) : std::move(result->error()));
  if (auto r = commands::commit_lines(ctx.out, ctx.terminal, {std::move(said)}); !r)
    co_return outcome::Failed{r.error()};
  // Reached after success, failure and a stopped wait alike; the rows are read again, so they show
  // the settings as they now stand.
  auto reopened =
      dialogs::dialog_openers::browser_settings(ctx.interface.overlay_changes(), ctx.out, ctx.terminal,
                                                ctx.session.session && ctx.session.session->desktop_managed(), menu);
  if (!reopened) co_return outcome::Failed{reopened.error().message()};
  co_return outcome::Continue{};
}

}  // namespace dovek_chat::app::browser
