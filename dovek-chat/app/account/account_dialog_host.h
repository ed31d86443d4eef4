#pragma once

// The sign-in dialog as the App's loops show it: a request that arrives on the App's channel
// (from a turn whose start needs a new sign-in, or from the credentials of a session) is served
// over the App's view, reading the same terminal input, and answered through its reply.

#include <functional>
#include <memory>

#include "async/fwd.h"
#include "dovek-chat/app/account/account_auth/dialog.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/app/hosting/session_context.h"

namespace dovek_chat::app {
class InterfaceLoop;
}
namespace dovek_chat::app::composer::terminal_input {
class TerminalInput;
}
namespace dovek_chat::app::live_turn {
class LiveTurn;
}
namespace dovek_chat::app::turn {
using live_turn::LiveTurn;
}

namespace dovek_chat::app::account::account_dialog_host {

// The dialog's keys, taken from the App's own terminal input.
class InputEvents final : public account_auth::TerminalEvents {
 public:
  explicit InputEvents(composer::terminal_input::TerminalInput& input) : input_(input) {}
  [[nodiscard]] dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> next_event() override;

 private:
  composer::terminal_input::TerminalInput& input_;
};

// Shows the dialog until it ends and answers the request; the working indicator's clock stands
// still meanwhile, `loop` pausing and resuming it. The error is a failure to draw.
[[nodiscard]] dovek_async::Async<IoResult> host(const turn::LiveTurn& turn, InterfaceLoop& loop, Terminal& terminal,
                                                composer::terminal_input::TerminalInput& input,
                                                account_auth::AccountDialogRequest request);

// A turn's new sign-in, asked of the App's loop through `events` with the purpose "sign in
// again". A sign-in for another account is posted back to the App as a change of account.
std::function<dovek_async::Async<hosting::session_context::SignInAgain>()> sign_in_again(
    event::AppEventSender events, std::shared_ptr<account_auth::AccountAuthDriver> driver);

}  // namespace dovek_chat::app::account::account_dialog_host
