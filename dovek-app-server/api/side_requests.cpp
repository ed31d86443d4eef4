/*
 * Opening runs as a chain of checks and awaits: side_parent accepts the loaded main session,
 * open_side takes that session's side hold, matches the account, then branches the history in
 * memory or rebuilds it from the transcript. The result is loaded as a session of its own, which
 * goes into the hub first and into the main session's side slot last, so an error on the way
 * leaves the slot as it was. Closing passes the same parent check and leaves the work to the hub.
 * File work runs on the blocking pool, and the coroutine waits for it.
 */
#include "dovek-app-server/api/side_requests.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/errors.h"
#include "dovek-app-server/api/folders.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/api/reads.h"
#include "dovek-app-server/api/session_loading.h"
#include "dovek-app-server/api/side.h"
#include "dovek-app-server/api/threads.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/protocol/errors.h"
#include "dovek-core/session/chat_session.h"
#include "fs/path.h"
#include "session-store/reader.h"

namespace dovek_app_server::api::side {

namespace v1 = dovek_protocol::v1;

namespace {

v1::Error side_conflict(const char* text) { return v1::Error{v1::ErrorCode::Conflict, text}; }

using Branched = std::expected<std::optional<dovek_core::session::ChatSession>, std::string>;

// A side conversation of the transcript's records before `before`, rebuilt on the blocking pool;
// none when they hold no history.
[[nodiscard]] dovek_async::Async<Branched> rebuild_before(dovek_async::Executor pool, std::filesystem::path transcript,
                                                          uint64_t before, dovek_config::Config config,
                                                          std::string jwt) {
  auto job = [transcript = std::move(transcript), before, config = std::move(config),
              jwt = std::move(jwt)]() mutable -> Branched {
    // No record lies before position 0, so the file is not opened. The empty optional is an answer
    // and not an error: open_side turns it into a conflict that asks for a first message.
    if (before == 0) return std::optional<dovek_core::session::ChatSession>();
    auto loaded = dovek_session_store::reader::load_before(transcript, before);
    if (!loaded) return std::unexpected(loaded.error().message());
    auto resumed = dovek_core::session::ChatSession::resume(config, std::move(jwt), std::move(*loaded));
    if (!resumed) return std::unexpected(resumed.error().to_string());
    // Records can load and still leave no history, which gets the same empty answer as position 0.
    if (resumed->history.empty()) return std::optional<dovek_core::session::ChatSession>();
    return std::optional(dovek_core::session::ChatSession::into_side_conversation(std::move(*resumed)));
  };
  // A std::exception thrown by the job or by starting it becomes the error string, so the caller
  // has one failure path to handle.
  try {
    auto op = dovek_async::run_blocking(pool, std::move(job));
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// The session handle is taken once and every later check is about that handle, even if the
// connection changes its session while the folder is being resolved. A different thread id is
// InvalidParams; a side conversation or a moved folder is a Conflict.
dovek_async::Async<std::expected<std::shared_ptr<const live::LiveSession>, v1::Error>> side_parent(
    std::shared_ptr<AppServer> app, std::string thread_id) {
  auto main = app->native_session();
  if (!main) co_return std::unexpected(main.error());
  if ((*main)->thread_id() != thread_id)
    co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "The parent session changed"});
  if ((*main)->is_side())
    co_return std::unexpected(side_conflict("Nested side conversations are unavailable; switch to main first"));
  // The roots, made on first use, and the folder are file work, done on the blocking pool.
  auto job = [&app, recorded = (*main)->cwd()]() -> std::expected<std::filesystem::path, v1::Error> {
    auto place = folders::place_of(*app);
    if (!place) return std::unexpected(place.error());
    auto resolved = folders::resolve(*place, recorded);
    if (!resolved) return std::unexpected(protocol::workspace_error(resolved.error()));
    return std::move(*resolved);
  };
  auto resolving = dovek_async::run_blocking(app->blocking(), std::move(job));
  // The job borrows app from this coroutine's frame, so the frame has to outlive it; waiting here
  // ensures that.
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  // If the recorded folder /work now resolves to /data/work, the components differ and the request
  // is refused.
  if (!dovek_fs::path::same_components(*resolved, (*main)->cwd()))
    co_return std::unexpected(side_conflict("The parent folder changed; reopen the session"));
  co_return std::move(*main);
}

// The order carries the one-at-a-time rule: take the hold, look in the slot, build, install, fill
// the slot. A second open that waited for the hold finds the first one's conversation in the slot
// and returns its reply without building anything.
dovek_async::Async<std::expected<v1::ThreadInfo, v1::Error>> open_side(std::shared_ptr<AppServer> app,
                                                                       v1::ThreadSideOpenRequest request) {
  auto checking = side_parent(app, std::move(request.thread_id));
  auto main = co_await std::move(checking);
  if (!main) co_return std::unexpected(main.error());
  // Held until the reply is made: two opens give one side conversation.
  auto holding = (*main)->hold_side();
  auto slot = co_await std::move(holding);

  // The side conversation runs as the main session does now: its model, effort and serving mode.
  const auto settings = (*main)->settings();
  // Filled in as a start request, so that the main session's settings go through from_wire and
  // apply_start_choice instead of being copied past them.
  v1::ThreadStartRequest start;
  start.model = (*main)->model();
  start.provider = (*main)->provider();
  start.effort = v1::EffortSetting{.effort = settings.effort};
  // An unspecified speed leaves the field empty instead of being sent as a choice.
  if (settings.speed > v1::Speed::Unspecified) start.speed = settings.speed;
  start.settings_carried_over = true;
  auto choice = identity::StartChoice::from_wire(start);
  if (!choice) co_return std::unexpected(choice.error());
  // Copied now because the choice is moved away on the next line, while the effort is needed again
  // once the chat exists.
  const auto effort = choice->effort;
  auto applying = identity::apply_start_choice(*app, threads::client_rules(), std::move(*choice));
  auto identity = co_await std::move(applying);
  if (!identity) co_return std::unexpected(identity.error());
  // Comes before the look into the slot, so a client signed in to another account is refused even
  // when a side conversation is already open.
  if (identity->account != (*main)->account_id()) {
    co_return std::unexpected(v1::Error{v1::ErrorCode::Forbidden,
                                        "Sign in as the main session's account before opening a side conversation"});
  }
  auto looking = (*main)->side();
  // A closed conversation left in the slot does not count as open; a new one is then built and put
  // in its place.
  if (auto open = co_await std::move(looking); open && !open->closed()) co_return open->thread_reply();

  auto asking = threads::session_token(*app, identity->account);
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());
  // Never waits for the conversation: a running turn leaves the transcript before its own records.
  auto taking = reads::history_snapshot(**main);
  auto snapshot = co_await std::move(taking);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  Branched branched;
  // The snapshot either holds the history, which is branched in memory, or names a transcript and
  // the record to stop before. Only one of the two branches runs, so each may move the token.
  if (snapshot->held) {
    branched = (*main)->branch_side(*snapshot->held, identity->config, std::move(*token));
    // Let go here, since the snapshot would otherwise keep it until the reply is made.
    snapshot->held.reset();
  } else {
    auto rebuilding = rebuild_before(app->blocking(), std::move(snapshot->transcript), snapshot->before,
                                     identity->config, std::move(*token));
    branched = co_await std::move(rebuilding);
  }
  // Two layers are unpacked: an error in the outer one means the branching failed, an empty inner
  // one means there is no history to branch from yet.
  if (!branched) co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, std::move(branched.error())});
  if (!*branched) co_return std::unexpected(side_conflict("Send a message before opening a side conversation"));
  dovek_core::session::ChatSession chat = std::move(**branched);
  set_account_id(chat, identity->account);
  set_model(chat, (*main)->model());
  // Applied after the model so that the chosen effort is set last; without one the chat keeps the
  // effort it has by now.
  if (effort) chat.set_effort(*effort);

  auto loading = session_loading::load_session(
      {.session = std::move(chat), .server = app, .cwd = (*main)->cwd(), .account = identity->account});
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  std::shared_ptr<const live::LiveSession> side = std::move(*loaded);
  auto installing = app->hub()->install_or_shut_down(side);
  // The slot is filled only after the hub has accepted the session, so the main session never
  // points at a conversation the hub turned away.
  if (!co_await std::move(installing)) co_return std::unexpected(errors::server_stopping());
  (*main)->set_side(side);
  co_return side->thread_reply();
}

dovek_async::Async<void> close_side(std::shared_ptr<hub::SessionHub> hub,
                                    std::shared_ptr<const live::LiveSession> main) {
  auto closing = hub::SessionHub::close_side(std::move(hub), std::move(main));
  co_await std::move(closing);
}

// Uses the opening's parent check, so a request that names an earlier thread cannot close the side
// conversation of the session viewed now.
dovek_async::Async<std::expected<v1::Accepted, v1::Error>> close_side_request(std::shared_ptr<AppServer> app,
                                                                              v1::ThreadSideCloseRequest request) {
  auto checking = side_parent(app, std::move(request.thread_id));
  auto main = co_await std::move(checking);
  if (!main) co_return std::unexpected(main.error());
  // close_side reports no error, so after the parent check the reply can only be Accepted, and it
  // is sent once the close has finished.
  auto closing = close_side(app->hub(), std::move(*main));
  co_await std::move(closing);
  co_return v1::Accepted{.accepted = true};
}

}  // namespace dovek_app_server::api::side
