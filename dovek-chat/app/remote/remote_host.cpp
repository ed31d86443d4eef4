/*
 * Carries out `/remote`: it checks the argument, then either changes remote control or shows its
 * state. A change runs as a task of its own while wait() loops over three sources, the change's
 * end, keys and App events, redrawing on each pass. If the change asks for a sign-in, run() opens
 * that dialog and, once signed in, waits for the change a second time. Outcomes of a change are
 * committed as notice lines; the error return is kept for a missing service and for failures of
 * the terminal, the events or the sign-in steps.
 */
#include "dovek-chat/app/remote/remote_host.h"

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-chat/app/account/account_auth_host.h"
#include "dovek-chat/app/account/account_dialog_host.h"
#include "dovek-chat/app/composer/live_wait.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/drawing/commit.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/hosting/host_signal.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/remote/remote_service.h"
#include "dovek-chat/app/side/conversation_switch.h"
#include "dovek-chat/app/turn/turn_host.h"
#include "dovek-tui/remote.h"
#include "text/ascii.h"

namespace dovek_chat::app::remote::remote_host {

using dovek_tui::commit::BlockKind;

using dovek_async::Async;
using Done = std::expected<void, std::string>;

std::string waiting_line(bool on) {
  return std::string("Turning remote control ") + (on ? "on" : "off") + "\u2026 Esc stops waiting.";
}

namespace {

// The change, run beside the wait; its end wakes the wait.
struct Change {
  // Empty until the change has ended; the wait takes it only once `done` was raised.
  std::optional<remote_service::RemoteChange> result;
  std::shared_ptr<hosting::host_signal::Signal> done = std::make_shared<hosting::host_signal::Signal>();
};

// Kinds other than Done and NeedsSignIn become Failed. Stopped does not come from here, so it
// keeps its one meaning: the waiting ended before the change did.
Waited waited(remote_service::RemoteChange change) {
  using K = remote_service::RemoteChange::Kind;
  const auto kind = change.kind == K::NeedsSignIn ? Waited::Kind::NeedsSignIn
                    : change.kind == K::Done      ? Waited::Kind::Done
                                                  : Waited::Kind::Failed;
  return Waited{kind, std::move(change.message)};
}

Done commit_line(hosting::TranscriptWriter& out, Terminal& terminal, std::string text) {
  if (auto r = out.commit(BlockKind::Notice, {Line::raw(std::move(text))}, terminal); !r)
    return std::unexpected(r.error().message());
  return {};
}

}  // namespace

IoResult key(turn::TurnHost& host, Terminal& terminal, const dovek_tui::custom_terminal::input::Event& event,
             const turn::turn_host::SessionContext& ctx) {
  auto out = turn::turn_host::route_streaming_event(host, event, ctx.cancel, 2);
  // Other results are dropped here. A cancel shows up in ctx.cancel instead, which the caller has
  // to check after this returns.
  if (out.kind != turn::turn_host::StreamingKind::ClearScreen) return {};
  (void)host.around().send(ui::ev::EarlierMessagesForgotten{.with_pager_replacements = true});
  return host.out().reset_transcript(terminal);
}

Async<std::expected<Waited, std::string>> wait(bool on, turn::TurnHost& host, Terminal& terminal,
                                               composer::terminal_input::TerminalInput& input,
                                               turn::turn_host::SessionContext& ctx) {
  // Comes before the change is started, so a terminal that cannot be written to leaves remote
  // control as it was.
  if (auto r = commit_line(host.out(), terminal, waiting_line(on)); !r) co_return std::unexpected(r.error());
  // A cancellation left from earlier would otherwise end the wait on its first pass.
  ctx.cancel.reset();
  auto ex = host.loop().executor();
  // Shared with the task, so neither side depends on the other's frame for the result.
  auto change = std::make_shared<Change>();
  // Captures nothing: what the coroutine needs is passed by value and lives in its own frame,
  // which also holds on to the service while the change runs.
  auto body = [](std::shared_ptr<Change> c, std::shared_ptr<const remote_service::RemoteControl> remote,
                 bool want) -> Async<void> {
    auto op = remote->change(want);
    c->result = co_await std::move(op);
    // Raised after the result is stored, since the wait looks for a result when the signal wakes
    // it.
    c->done->raise();
  };
  auto task = dovek_async::spawn(ex, body(change, ctx.remote, on));
  (void)host.around().send(ui::ev::IndicatorStarted{ex, host.loop().app_event_sender(), "Working", std::nullopt});
  // Every way out: the indicator finished, the cancellation cleared, the wait dropped (the change
  // goes on in the chat program).
  struct Cleanup {
    ui::Sender& around;
    turn::turn_host::SessionContext& ctx;
    dovek_async::TaskHandle<void>& task;
    ~Cleanup() {
      (void)around.send(ui::ev::IndicatorFinished{});
      ctx.cancel.reset();
      // Ends only this side's task; after a normal end there is nothing left to abort.
      if (!task.is_finished()) task.abort();
    }
  } cleanup{host.around(), ctx, task};

  while (true) {
    if (auto r = host.loop().draw(terminal); !r) co_return std::unexpected(r.error().message());
    auto wait_op = composer::live_wait::next(change->done, input, host.loop().app_events());
    auto [term, appev] = co_await std::move(wait_op);
    // A fixed order: a finished change wins over a cancel that came with it.
    if (change->done->take() && change->result) co_return waited(std::move(*change->result));
    // Covers a cancel that did not come from a key in this pass, such as one set while an App
    // event was handled. The default Waited is Stopped, with no message.
    if (ctx.cancel.is_cancelled()) co_return Waited{};
    if (term && *term) {
      if (auto r = key(host, terminal, **term, ctx); !r) co_return std::unexpected(r.error().message());
      // Checked again right after the key: the check above comes after the next wait, so Esc would
      // otherwise take effect only when something else woke the loop.
      if (ctx.cancel.is_cancelled() || host.around().state().switching.leave_requested()) co_return Waited{};
    }
    if (appev && *appev) {
      auto op = account::account_auth_host::route_wait_event(
          account::account_auth_host::Parts{host.out(), host.loop(), host.around().state().live}, terminal, input, ctx,
          std::move(**appev));
      // An App event that cannot be handled ends the wait with an error; the cleanup still runs.
      if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error());
    }
  }
}

Async<Done> run(std::string_view argument, turn::TurnHost& host, Terminal& terminal,
                composer::terminal_input::TerminalInput& input, turn::turn_host::SessionContext& ctx) {
  // An owned copy, as it is read again after suspensions. " on " counts as "on", while "ON" gets
  // the usage line because the comparison is exact.
  const std::string arg(dovek_text::trim_ascii_space(argument));
  if (!arg.empty() && arg != "status" && arg != "on" && arg != "off")
    co_return commit_line(host.out(), terminal, std::string(kUsage));
  // Follows the argument check, so a mistyped argument gets the usage line even where there is no
  // remote control service.
  if (!ctx.remote) co_return std::unexpected(turn::turn_host::missing_service("remote control"));
  const bool desktop = ctx.session && ctx.session->desktop_managed();
  if (arg == "on" || arg == "off") {
    if (ctx.session) {
      auto shown = account::account_auth_host::desktop_notice(host.out(), terminal, *ctx.session);
      if (!shown) co_return std::unexpected(shown.error().message());
      // The notice was shown, so this session does not take the change and no request is made.
      if (*shown) co_return Done{};
    }
    const bool on = arg == "on";
    auto first_op = wait(on, host, terminal, input, ctx);
    auto first = co_await std::move(first_op);
    if (!first) co_return std::unexpected(first.error());
    if (first->kind == Waited::Kind::Stopped) co_return commit_line(host.out(), terminal, std::string(kStopped));
    // Committed before a sign-in dialog opens, so the reason for it is already in the transcript.
    if (auto r = commit_line(host.out(), terminal, first->message); !r) co_return r;
    // Done and Failed both stop here with success: a failed change has been reported by its line
    // and is no error of the command.
    if (first->kind != Waited::Kind::NeedsSignIn) co_return Done{};
    if (!ctx.sign_in) co_return commit_line(host.out(), terminal, std::string(kNotSignedIn));
    account::account_dialog_host::InputEvents events(input);
    auto dialog_op = account::account_auth::run_dialog(ctx.sign_in, sign_in::AuthPurpose::Remote, terminal, events);
    auto answer = co_await std::move(dialog_op);
    if (!answer) co_return std::unexpected(answer.error().message());
    auto completed_op = account::account_auth_host::complete(
        std::move(*answer), account::account_auth_host::Parts{host.out(), host.loop(), host.around().state().live},
        terminal, ctx);
    auto completed = co_await std::move(completed_op);
    if (!completed) co_return std::unexpected(completed.error());
    // Ending the dialog in any other way counts as not signed in, and the change is not tried
    // again.
    if (*completed != account::account_auth_host::Completed::SignedIn)
      co_return commit_line(host.out(), terminal, std::string(kNotSignedIn));
    // A second request for a sign-in is only reported.
    auto again_op = wait(on, host, terminal, input, ctx);
    auto again = co_await std::move(again_op);
    if (!again) co_return std::unexpected(again.error());
    co_return commit_line(host.out(), terminal,
                          again->kind == Waited::Kind::Stopped ? std::string(kStopped) : again->message);
  }
  auto status_op = ctx.remote->status();
  auto status = co_await std::move(status_op);
  const auto lines = dovek_tui::remote::status_lines(ctx.session ? ctx.session->reach() : std::nullopt, status.text);
  // Only a bare `/remote` opens the menu. "status" prints the lines, and so does a desktop-managed
  // session.
  if (arg.empty() && !desktop) {
    using State = remote_service::RemoteStatus::State;
    dialogs::dialog::RemoteControl menu{
        .body = lines[0] + "\n" + lines[1], .current = status.state == State::On, .selected = std::nullopt};
    // When the state is unknown nothing is preselected; `current` is false then too, which alone
    // would look the same as off.
    if (status.state != State::Unknown) menu.selected = menu.current;
    (void)host.around().send(ui::ev::DialogOpened{std::move(menu)});
    co_return Done{};
  }
  // Both lines go into one notice block.
  std::vector<Line> block;
  for (const auto& l : lines) block.push_back(Line::raw(l));
  if (auto r = host.out().commit(BlockKind::Notice, std::move(block), terminal); !r)
    co_return std::unexpected(r.error().message());
  co_return Done{};
}

}  // namespace dovek_chat::app::remote::remote_host
