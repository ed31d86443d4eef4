/*
 * Provides the `/browser` slash command, which opens the settings dialog through the same opener
 * that run_setting uses to show it again.
 */
#include "dovek-chat/app/browser/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/session/session.h"

namespace dovek_chat::app::browser {

namespace {

using namespace commands::names;

// A missing service and a failed opening both become error notices, and the outcome is Continue in
// every case, so trouble with this menu is not passed on as a failed command.
dovek_async::Async<Outcome> browser(Invocation, Context& c) {
  if (!c.session.browser) {
    c.out.notice(hosting::session_context::missing_service("browser settings"), /*error=*/true);
    co_return outcome::Continue{};
  }
  if (auto r = dialogs::dialog_openers::browser_settings(c.interface.overlay_changes(), c.out, c.terminal,
                                                         c.session.session && c.session.session->desktop_managed(),
                                                         *c.session.browser);
      !r)
    c.out.notice(r.error().message(), /*error=*/true);
  co_return outcome::Continue{};
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Browser,
     .name = "browser",
     .description = "manage browser extensions and Pelko",
     .row = 160,
     .run = browser},
};

}  // namespace

// The span refers to a constant array of static lifetime, so callers may keep it.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::browser
