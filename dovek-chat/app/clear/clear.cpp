/*
 * Swaps the chat's server session for a new one: it waits until the session is ready, asks the
 * server to clear the current thread, moves the session to the thread described in the reply, then
 * resets the interface and the transcript. Failures before the move are shown as notices and leave
 * the session unmoved; after it, only terminal errors are returned.
 */
#include "dovek-chat/app/clear/clear.h"

#include "async/awaitable.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/session/session.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/block_kind.h"

namespace dovek_chat::app::clear {

dovek_async::Async<std::expected<void, std::string>> clear(hosting::TranscriptWriter& out, InterfaceLoop& loop,
                                                           Terminal& terminal,
                                                           hosting::session_context::SessionContext& ctx) {
  auto ready_op = ctx.session->wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) {
    out.notice(ready.error().message, /*error=*/true);
    // Success is returned although nothing was cleared: the notice has told the user, and
    // `commands::ended` would turn an error into `outcome::Failed`.
    co_return std::expected<void, std::string>{};
  }
  dovek_protocol::v1::Request req;
  req.set_thread_clear_request().thread_id = ready->thread_id;
  auto reply_op = ready->client.request(std::move(req));
  auto reply = co_await std::move(reply_op);
  if (!reply) {
    out.notice(dovek_chat::session::ServerTurnError::from_client(reply.error()).message, /*error=*/true);
    co_return std::expected<void, std::string>{};
  }
  const auto* info = reply->thread_info();
  if (!info) {
    out.notice(std::string(kNoNewSession), /*error=*/true);
    co_return std::expected<void, std::string>{};
  }
  ctx.session->moved_to(ready->client, *info, ready->reach);
  // Before the screen is wiped: the viewport's height follows whether a side conversation exists.
  loop.apply(change::ClearedSession{});
  // The session has already moved by now, so a terminal error from here on does not bring the
  // earlier one back.
  if (auto r = out.reset_transcript(terminal); !r) co_return std::unexpected(r.error().message());
  if (auto r = out.commit(dovek_tui::commit::BlockKind::Reply,
                          {Line::raw("(history cleared, new session: " + info->session_id + ")")}, terminal);
      !r)
    co_return std::unexpected(r.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace dovek_chat::app::clear
