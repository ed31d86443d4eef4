/*
 * Carries a sign-in or sign-out through to the running interface: the checks, the dialog, then the
 * transcript, session and account record. A finished dialog in run and an AccountChanged event in
 * route_wait_event both go through complete, which calls apply_sign_in before it refreshes
 * anything. Parts holds references, so the caller's writer, loop and turn must outlive the awaited
 * operation. Terminal failures travel up as strings and end the chain, while a refused sign-out or
 * a failed session start becomes a notice and the command still succeeds.
 */
#include "dovek-chat/app/account/account_auth_host.h"

#include "async/awaitable.h"
#include "dovek-chat/app/account/account_dialog_host.h"
#include "dovek-chat/app/account/chat_account.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/drawing/commit.h"
#include "dovek-chat/session/sessions.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::app::account::account_auth_host {

using dovek_async::Async;
using Done = std::expected<void, std::string>;
using dovek_tui::commit::BlockKind;

std::expected<bool, IoError> desktop_notice(hosting::TranscriptWriter& out, Terminal& terminal,
                                            const dovek_chat::session::ServerSession& session) {
  if (!session.desktop_managed()) return false;
  if (auto r = out.commit(BlockKind::Notice, {Line::raw(std::string(kDesktopNotice))}, terminal); !r)
    return std::unexpected(r.error());
  return true;
}

Async<Done> apply_sign_in(const account_auth::AccountAuthSuccess& success, Parts parts, Terminal& terminal,
                          hosting::session_context::SessionContext& ctx) {
  // The flag alone decides; names are not compared here. When it is false the session, the loop's
  // state and the transcript stay as they are.
  if (!success.account_changed) {
    if (auto r = parts.out.commit(BlockKind::Notice, {Line::raw("Logged in as " + success.account + ".")}, terminal);
        !r)
      co_return std::unexpected(r.error().message());
    co_return Done{};
  }
  std::string line = "Signed in as " + success.account + ". Started a new session because the account changed.";
  // With no session nothing is started on the server, but the local reset below still runs.
  if (ctx.session) {
    // The new session carries the shown one's settings over, or takes the server's defaults.
    auto latest = ctx.session->settings().latest();
    auto start =
        latest ? dovek_chat::session::sessions::thread_start(*latest) : dovek_protocol::v1::ThreadStartRequest{};
    auto started_op = dovek_chat::session::sessions::start_new(*ctx.session, std::move(start));
    auto started = co_await std::move(started_op);
    // A failed start is not returned as an error: the text from ended() replaces the line built
    // above, and the old state is dropped all the same.
    if (!started) line = ctx.session->ended(std::move(started.error().message));
  }
  // The old session's state goes with it.
  parts.loop.apply(change::AccountSession{});
  // The reset has to come before the commit, or the notice would go with the old transcript.
  if (auto r = parts.out.reset_transcript(terminal); !r) co_return std::unexpected(r.error().message());
  if (auto r = parts.out.commit(BlockKind::Notice, {Line::raw(std::move(line))}, terminal); !r)
    co_return std::unexpected(r.error().message());
  co_return Done{};
}

Async<std::expected<Completed, std::string>> complete(std::optional<account_auth::AccountAuthSuccess> answer,
                                                      Parts parts, Terminal& terminal,
                                                      hosting::session_context::SessionContext& ctx) {
  if (!answer) {
    terminal.invalidate_previous_buffer();
    co_return Completed::NotSignedIn;
  }
  {
    // apply_sign_in takes the success by reference; it points into this coroutine's own parameter,
    // which lives until the await is over.
    auto op = apply_sign_in(*answer, parts, terminal, ctx);
    if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error());
  }
  // Reached only once the answer was applied, so a terminal failure leaves the record unrefreshed.
  if (ctx.account) ctx.account->refresh();
  terminal.invalidate_previous_buffer();
  co_return Completed::SignedIn;
}

Async<Done> route_wait_event(Parts parts, Terminal& terminal, composer::terminal_input::TerminalInput& input,
                             hosting::session_context::SessionContext& ctx, event::AppEvent event) {
  // Both tests yield pointers into event, and each branch moves from it and returns, so the last
  // call moves an event that is still whole.
  if (auto* changed = std::get_if<account_auth::AccountChanged>(&event)) {
    auto op = complete(std::move(changed->success), parts, terminal, ctx);
    if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error());
    co_return Done{};
  }
  if (auto* request = std::get_if<account_auth::AccountDialogRequest>(&event)) {
    // The request is answered by the dialog host; this branch does not call complete, so it
    // commits no sign-in notice itself.
    auto op = account_dialog_host::host(parts.live_turn, parts.loop, terminal, input, std::move(*request));
    if (auto r = co_await std::move(op); !r) co_return std::unexpected(r.error().message());
    co_return Done{};
  }
  if (auto r = parts.loop.handle_idle_app_event(std::move(event), terminal); !r)
    co_return std::unexpected(r.error().message());
  co_return Done{};
}

Async<Done> run(bool sign_out, Parts parts, Terminal& terminal, composer::terminal_input::TerminalInput& input,
                hosting::session_context::SessionContext& ctx) {
  // Checked first, so a desktop session is refused before the sign-out can run, and even when
  // there is no sign-in service.
  if (ctx.session) {
    auto shown = desktop_notice(parts.out, terminal, *ctx.session);
    if (!shown) co_return std::unexpected(shown.error().message());
    if (*shown) co_return Done{};
  }
  if (!ctx.sign_in) co_return std::unexpected(hosting::session_context::missing_service("sign-in"));
  auto purpose = account_auth::AuthPurpose::LogIn;
  if (sign_out) {
    auto out_op = ctx.sign_in->sign_out();
    auto out = co_await std::move(out_op);
    // On a refused sign-out SignedOut is not applied and no dialog opens; the driver's message is
    // all that is shown.
    if (!out) {
      if (auto r = parts.out.commit(BlockKind::Notice, {Line::raw(out.error())}, terminal); !r)
        co_return std::unexpected(r.error().message());
      co_return Done{};
    }
    // Applied before the dialog opens, so leaving the dialog without signing in does not undo it.
    parts.loop.apply(change::SignedOut{});
    purpose = account_auth::AuthPurpose::SignedOut;
  }
  account_dialog_host::InputEvents events(input);
  auto dialog_op = account_auth::run_dialog(ctx.sign_in, purpose, terminal, events);
  auto answer = co_await std::move(dialog_op);
  // Two layers: the outer error is a terminal failure, while an empty optional inside is a dialog
  // left without a sign-in, which complete handles.
  if (!answer) co_return std::unexpected(answer.error().message());
  auto done_op = complete(std::move(*answer), parts, terminal, ctx);
  auto done = co_await std::move(done_op);
  if (!done) co_return std::unexpected(done.error());
  co_return Done{};
}

}  // namespace dovek_chat::app::account::account_auth_host
