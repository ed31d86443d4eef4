/*
 * Forks the current conversation on the server and opens the copy. The first step, begin, asks the
 * server for the fork options; without a worktree root it forks at once, otherwise it returns a
 * picker holding the thread and the root. Both steps refuse while work is going on and wait for
 * the session to be ready. A session that fails to become ready is returned as an error, while
 * refusals and failed requests become notices and count as handled.
 */
#include "dovek-chat/app/fork/fork_host.h"

#include "dovek-chat/session/session.h"
#include "dovek-chat/session/sessions.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::app::fork {

namespace v1 = dovek_protocol::v1;
using dovek_chat::session::ServerTurnError;

// With session s1, error "gone" and root /w this gives "Fork s1 was saved but could not be opened:
// gone. Checkout retained at /w"; without a root the last sentence is left out.
std::string not_opened_line(std::string_view session_id, std::string_view error,
                            const std::optional<std::string>& worktree_root) {
  std::string line = "Fork " + std::string(session_id) + " was saved but could not be opened: " + std::string(error);
  if (worktree_root) line += ". Checkout retained at " + *worktree_root;
  return line;
}

// Queued input counts as busy even when no turn is running, and so does watched work.
bool busy(const composer::InputArea& input, const watched::Watch& watch,
          const dovek_chat::session::ServerSession& session) {
  return session.turn_running() || watch.current() || !watch.watched().empty() || !input.queue().empty();
}

dovek_async::Async<std::expected<std::optional<ForkPicker>, std::string>> begin(
    const composer::InputArea& input, const watched::Watch& watch, const hosting::TranscriptWriter& out,
    hosting::session_context::SessionContext& ctx) {
  using Out = std::expected<std::optional<ForkPicker>, std::string>;
  if (busy(input, watch, *ctx.session)) {
    out.notice(std::string(kForkBusy));
    co_return Out(std::nullopt);
  }
  auto ready_op = ctx.session->wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Out(std::unexpected(ready.error().message));
  v1::Request request;
  request.set_thread_fork_options_request().thread_id = ready->thread_id;
  auto reply_op = ready->client.request(std::move(request));
  auto reply = co_await std::move(reply_op);
  if (!reply) {
    out.notice(ServerTurnError::from_client(reply.error()).message, /*error=*/true);
    co_return Out(std::nullopt);
  }
  const auto* options = reply->thread_fork_options();
  if (!options) {
    out.notice(std::string(kNoDestinations), /*error=*/true);
    co_return Out(std::nullopt);
  }
  // No worktree root means there is nothing to choose, so the fork runs directly. It repeats the
  // busy check, since a turn may have started during the waits above.
  if (!options->worktree_root) {
    auto op = fork(input, watch, out, ctx, ready->thread_id, std::nullopt);
    if (auto r = co_await std::move(op); !r) co_return Out(std::unexpected(r.error()));
    co_return Out(std::nullopt);
  }
  co_return Out(ForkPicker(ready->thread_id, *options->worktree_root));
}

dovek_async::Async<std::expected<void, std::string>> fork(const composer::InputArea& input, const watched::Watch& watch,
                                                          const hosting::TranscriptWriter& out,
                                                          hosting::session_context::SessionContext& ctx,
                                                          std::string source_thread,
                                                          std::optional<std::string> worktree_root) {
  using Out = std::expected<void, std::string>;
  if (busy(input, watch, *ctx.session)) {
    out.notice(std::string(kForkBusy));
    co_return Out();
  }
  auto ready_op = ctx.session->wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Out(std::unexpected(ready.error().message));
  // The session may have moved to another thread since source_thread was noted, for instance while
  // a picker was open. Forking then would copy a different conversation from the one chosen.
  if (ready->thread_id != source_thread) {
    out.notice(std::string(kSourceChanged), /*error=*/true);
    co_return Out();
  }
  v1::Request request;
  auto& f = request.set_thread_fork_request();
  f.thread_id = ready->thread_id;
  // Set only together with a worktree root; a fork without one asks for no trust.
  f.trust_new_worktree = worktree_root.has_value();
  f.worktree_root = worktree_root;
  const auto& f_root = worktree_root;
  auto reply_op = ready->client.request(std::move(request));
  auto reply = co_await std::move(reply_op);
  if (!reply) {
    out.notice(ServerTurnError::from_client(reply.error()).message, /*error=*/true);
    co_return Out();
  }
  const auto* info = reply->thread_info();
  // A reply of another kind, or one without a session id, leaves nothing to open and is reported
  // as not created.
  if (!info || info->session_id.empty()) {
    out.notice(std::string(kNotCreated), /*error=*/true);
    co_return Out();
  }
  auto open_op = dovek_chat::session::sessions::open_saved(*ctx.session, info->session_id);
  // The fork already exists on the server at this point, so a failed opening is told as a notice
  // naming the saved session and any checkout, and is not returned as an error.
  if (auto opened = co_await std::move(open_op); !opened)
    out.notice(not_opened_line(info->session_id, opened.error().message, f_root), /*error=*/true);
  co_return Out();
}

}  // namespace dovek_chat::app::fork
