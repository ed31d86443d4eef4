/*
 * Serves a sign-in request over the running chat view, and turns the dialog's answer into what a
 * waiting turn does next. host runs the dialog on the App's own terminal input through InputEvents
 * and puts the working indicator's clock back as it found it. sign_in_again is the other end: its
 * callable posts a request through the event sender, waits for the reply and maps it to a
 * SignInAgain value.
 */
#include "dovek-chat/app/account/account_dialog_host.h"

#include "async/awaitable.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/live_turn/live_turn.h"

namespace dovek_chat::app::account::account_dialog_host {

dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> InputEvents::next_event() {
  if (input_.ended()) co_return std::nullopt;
  auto op = input_.next();
  co_return co_await std::move(op);
}

dovek_async::Async<IoResult> host(const turn::LiveTurn& turn, InterfaceLoop& loop, Terminal& terminal,
                                  composer::terminal_input::TerminalInput& input,
                                  account_auth::AccountDialogRequest request) {
  // Read before the pause, because a clock that already stood still must not be started when the
  // dialog ends.
  const bool was_running = turn.working_indicator().clock_running();
  loop.apply(change::IndicatorClockPaused{true});
  InputEvents events(input);
  auto op = account_auth::run_dialog_host(std::move(request), terminal, events);
  auto r = co_await std::move(op);
  if (was_running) loop.apply(change::IndicatorClockPaused{false});
  co_return r;
}

namespace {

// Parameters by value: the coroutine keeps its own copies, whatever happens to the caller's.
dovek_async::Async<hosting::session_context::SignInAgain> ask(event::AppEventSender events,
                                                              std::shared_ptr<account_auth::AccountAuthDriver> driver) {
  auto op = account_auth::request_sign_in(events, driver, account_auth::AuthPurpose::SignInAgain);
  auto answer = co_await std::move(op);
  // Two levels to unpack: another alternative of the answer gives a null pointer, and an empty
  // optional means that nobody signed in. Both count as Cancelled.
  auto* done = std::get_if<std::optional<account_auth::AccountAuthSuccess>>(&answer);
  if (!done || !*done) co_return hosting::session_context::SignInAgain::Cancelled;
  if (!(*done)->account_changed) co_return hosting::session_context::SignInAgain::SameAccount;
  (void)events.send(account_auth::AccountChanged{std::move(**done)});
  co_return hosting::session_context::SignInAgain::OtherAccount;
}

}  // namespace

std::function<dovek_async::Async<hosting::session_context::SignInAgain>()> sign_in_again(
    event::AppEventSender events, std::shared_ptr<account_auth::AccountAuthDriver> driver) {
  // The captures are copied into ask on each call, so the callable can be used again.
  return [events = std::move(events), driver = std::move(driver)] { return ask(events, driver); };
}

}  // namespace dovek_chat::app::account::account_dialog_host
