/*
 * Serves pages of saved history, single tool results and attachments from disk. A history or tool
 * request is first matched to a session and its owner is checked; the session then becomes a
 * source with paths, ids and either a conversation hold or an end offset. The read runs on the
 * blocking pool, and the hold is released only when it is over. A recorded read-only conflict can
 * supply history without an installed session, and attachments go by the account alone.
 */
#include "dovek-app-server/api/reads.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "async/race.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/errors.h"
#include "dovek-app-server/api/folders.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/api/readonly_conflict.h"
#include "dovek-app-server/backend/external/session.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/history.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/protocol/errors.h"
#include "dovek-app-server/session_attachment.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/credentials.h"
#include "session-store/read/results.h"

namespace dovek_app_server::api::reads {

namespace v1 = dovek_protocol::v1;
using dovek_session_store::read::ReadError;

namespace {

// Pause between tries for the conversation hold. A hold kept for 12 ms is missed at about 0, 5 and
// 10 ms and taken at about 15 ms.
constexpr auto kSettleStep = std::chrono::milliseconds(5);

v1::Error error(v1::ErrorCode code, std::string message) { return v1::Error{code, std::move(message)}; }

bool local_owner(std::string_view owner) { return owner.starts_with("local:"); }

// A blocking read, its failure as the read error table answers it, and a read that ended
// abnormally as its own text (code 6).
template <class T, class F>
[[nodiscard]] dovek_async::Async<std::expected<T, v1::Error>> blocking_read(dovek_async::Executor pool, F f) {
  // The starting value only gives r a state before the await; it is never returned, since the read
  // either assigns r or throws into the handler.
  std::expected<T, ReadError> r = std::unexpected(ReadError::not_found());
  try {
    auto op = dovek_async::run_blocking(pool, std::move(f));
    r = co_await std::move(op);
  } catch (const std::exception& e) {
    co_return std::unexpected(error(v1::ErrorCode::Internal, e.what()));
  }
  if (!r) co_return std::unexpected(read_error(r.error()));
  co_return std::move(*r);
}

// The source as the session's conversation has it now, under its lock.
[[nodiscard]] std::expected<HistorySource, v1::Error> source_of(const live::LiveSession& session,
                                                                live::LoopHold::Held held) {
  const auto& chat = session.chat(held);
  if (!chat.writer) return std::unexpected(error(v1::ErrorCode::Conflict, "session has no persisted history"));
  HistorySource out;
  // A writer whose meta is still pending counts as not persisted; read_history_page then answers
  // an empty first page without opening the file.
  out.persisted = !chat.writer->pending_meta();
  out.transcript = chat.writer->path();
  out.spool_dir = chat.writer->spool_dir();
  out.session_id = chat.writer->session_id();
  out.account_id = session.account_id();
  // Moving the hold into the source keeps the conversation held after this function returns, until
  // the caller releases the permit. No end is set, so the read is unbounded.
  out.permit = std::move(held);
  return out;
}

[[nodiscard]] dovek_async::Async<std::expected<v1::HistoryReadResponse, v1::Error>> read_pages(
    dovek_async::Executor pool, history::ReadRequest request) {
  auto op = blocking_read<v1::HistoryReadResponse>(
      pool, [request = std::move(request)] { return history::read_history(request); });
  co_return co_await std::move(op);
}

// The held saved session's owner may read it: a local owner only by a person at this machine
// while nobody is signed in; any other only by its own account.
[[nodiscard]] dovek_async::Async<std::expected<void, v1::Error>> check_saved_owner(const AppServer& app,
                                                                                   std::string owner) {
  const v1::Error other{v1::ErrorCode::InvalidParams, "This session belongs to another account"};
  if (local_owner(owner)) {
    // For a local owner the cheap interactive test comes first, so a client that is not
    // interactive is refused without reading the login file.
    if (!app.interactive()) co_return std::unexpected(other);
    // The stored login is read from its file, on the blocking pool.
    auto looking =
        dovek_async::run_blocking(app.blocking(), [&app] { return app.credentials().signed_in_account().has_value(); });
    if (co_await std::move(looking)) co_return std::unexpected(other);
    co_return std::expected<void, v1::Error>{};
  }
  auto op = app.credentials().credential(std::nullopt);
  auto credential = co_await std::move(op);
  if (!credential) co_return std::unexpected(error(v1::ErrorCode::Internal, credential.error().to_string()));
  if (credential->account != owner) co_return std::unexpected(other);
  co_return std::expected<void, v1::Error>{};
}

}  // namespace

dovek_async::Async<std::expected<HistorySource, v1::Error>> read_history(
    std::shared_ptr<const live::LiveSession> session) {
  // Settling: a brief holder of the conversation hold (a fork, a settings change) is waited out;
  // a turn, which holds it for its whole run, is not.
  for (;;) {
    if (session->closed()) co_return std::unexpected(error(v1::ErrorCode::Internal, "the session closed"));
    if (session->turns().running())
      co_return std::unexpected(error(v1::ErrorCode::Conflict, "history is unavailable while the session is busy"));
    auto trying = session->conversation_hold().try_hold();
    if (auto held = co_await std::move(trying)) {
      // The session may have closed while try_hold was awaited, so the earlier test is repeated
      // before the chat is touched.
      if (session->closed()) co_return std::unexpected(error(v1::ErrorCode::Internal, "the session closed"));
      co_return source_of(*session, std::move(*held));
    }
    auto op = dovek_async::sleep_for(kSettleStep);
    co_await std::move(op);
  }
}

// Makes one attempt for the hold and never sleeps, unlike read_history. With the hold, the
// snapshot carries it and an empty path; without it, the path and the turns' transcript start
// stand in, so a start of 4096 gives before = 4096 and no hold.
dovek_async::Async<std::expected<HistorySnapshot, v1::Error>> history_snapshot(const live::LiveSession& session) {
  const v1::Error closed = error(v1::ErrorCode::Internal, "the session closed");
  if (session.closed()) co_return std::unexpected(closed);
  auto trying = session.conversation_hold().try_hold();
  if (auto held = co_await std::move(trying)) {
    if (session.closed()) co_return std::unexpected(closed);
    co_return HistorySnapshot{.held = std::move(*held), .transcript = {}, .before = 0};
  }
  const auto& transcript = session.transcript_path();
  if (!transcript) co_return std::unexpected(error(v1::ErrorCode::Conflict, "session has no persisted history"));
  const auto start = session.turns().transcript_start();
  // Without the hold and without a start position there is nothing to bound the read, so the
  // caller gets Conflict.
  if (!start)
    co_return std::unexpected(error(v1::ErrorCode::Conflict, "history is unavailable while the session is busy"));
  co_return HistorySnapshot{.held = std::nullopt, .transcript = *transcript, .before = *start};
}

dovek_async::Async<std::expected<HistorySource, v1::Error>> history_source(
    std::shared_ptr<const backend::Session> session) {
  // An external agent's session is read at once, up to what it has saved so far: its turns write
  // the transcript as the agent reports, and a read never waits for them.
  if (auto external = session->agent_session()) {
    HistorySource out;
    // The saved length is taken once, so persisted and end agree even if the agent writes more
    // meanwhile. A length of 5000 gives persisted = true and end = 5000; a length of 0 gives
    // persisted = false.
    const uint64_t saved = external->saved_len();
    out.persisted = saved > 0;
    out.transcript = external->transcript_path();
    out.spool_dir = external->spool_dir();
    out.session_id = external->session_id();
    out.account_id = external->account_id();
    out.end = saved;
    co_return out;
  }
  auto own = session->own_engine();
  if (!own) co_return std::unexpected(std::move(own.error()));
  auto op = read_history(std::move(*own));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<std::shared_ptr<const backend::Session>, v1::Error>> read_thread(
    std::shared_ptr<AppServer> app, std::string thread_id) {
  auto installed = app->installed_session();
  if (!installed || installed->thread_id() != thread_id)
    co_return std::unexpected(error(v1::ErrorCode::InvalidParams, "thread is not installed"));
  if (local_owner(installed->account_id())) co_return installed;
  auto op = app->credentials().credential(std::nullopt);
  auto credential = co_await std::move(op);
  if (!credential) co_return std::unexpected(error(v1::ErrorCode::Internal, credential.error().to_string()));
  // Only a named account that differs is refused; a credential with an empty account lets the
  // installed session be read.
  if (!credential->account.empty() && credential->account != installed->account_id())
    co_return std::unexpected(error(v1::ErrorCode::Internal, "stored login changed accounts; start a new session"));
  co_return installed;
}

dovek_async::Async<std::expected<v1::HistoryReadResponse, v1::Error>> read_history_page(
    std::shared_ptr<AppServer> app, v1::HistoryReadRequest request) {
  // current returns a copy, so a conflict recorded or cleared during the awaits below does not
  // change this request. It is looked at before the installed session, since such a conversation
  // is read without one.
  auto held = app->readonly_conflicts().current();
  if (held && held->session_id == request.thread_id) {
    auto checking = check_saved_owner(*app, held->owner_key);
    if (auto owner = co_await std::move(checking); !owner) co_return std::unexpected(owner.error());
    // The roots and the recorded folder are file work, done on the blocking pool.
    auto checking_folder = dovek_async::run_blocking(
        app->blocking(),
        [&app, recorded = held->recorded_workspace,
         folder_missing = held->folder_missing]() -> std::expected<void, v1::Error> {
          auto place = folders::place_of(*app);
          if (!place) return std::unexpected(place.error());
          auto folder = folders::resolve(*place, recorded);
          // A missing folder is excused only when the conflict was recorded for that reason. If it
          // was recorded because another program held the conversation and the folder has vanished
          // since, the workspace error is returned.
          if (!folder && !(folder_missing && folder.error().kind == workspace::WorkspaceError::Kind::Missing))
            return std::unexpected(protocol::workspace_error(folder.error()));
          return {};
        });
    if (auto folder = co_await std::move(checking_folder); !folder) co_return std::unexpected(folder.error());
    auto op = read_pages(app->blocking(), {.transcript = held->transcript,
                                           .session_id = held->session_id,
                                           .account_id = held->owner_key,
                                           .record = request.record,
                                           .offset = request.offset,
                                           .kept = app->kept_history_item()});
    co_return co_await std::move(op);
  }

  auto finding = read_thread(app, request.thread_id);
  auto session = co_await std::move(finding);
  if (!session) co_return std::unexpected(session.error());
  auto sourcing = history_source(std::move(*session));
  auto source = co_await std::move(sourcing);
  if (!source) co_return std::unexpected(source.error());
  if (!source->persisted) {
    // With nothing persisted yet, only the plain first request can be answered, with an empty
    // page. Offset 0 without a record succeeds; offset 10 is an invalid offset.
    if (request.record || request.offset != 0) co_return std::unexpected(read_error(ReadError::invalid_offset()));
    co_return v1::HistoryReadResponse{};
  }
  // end is meaningful only with bounded set: a source without an end passes bounded = false and
  // end = 0, which must not be read as a limit of zero bytes.
  auto op = read_pages(app->blocking(), {.transcript = source->transcript,
                                         .session_id = source->session_id,
                                         .account_id = source->account_id,
                                         .record = request.record,
                                         .offset = request.offset,
                                         .bounded = source->end.has_value(),
                                         .end = source->end.value_or(0),
                                         .kept = app->kept_history_item()});
  auto page = co_await std::move(op);
  // The source, and with it the hold, is kept until the page is ready; releasing it earlier would
  // let a turn write to the transcript during the read.
  source->permit.release();
  co_return page;
}

dovek_async::Async<std::expected<v1::TextPage, v1::Error>> read_tool_result(std::shared_ptr<AppServer> app,
                                                                            v1::ToolResultReadRequest request) {
  auto finding = read_thread(app, request.thread_id);
  auto session = co_await std::move(finding);
  if (!session) co_return std::unexpected(session.error());
  auto sourcing = history_source(std::move(*session));
  auto source = co_await std::move(sourcing);
  if (!source) co_return std::unexpected(source.error());
  // A negative offset is refused before the cast below, where -1 would become
  // 18446744073709551615.
  if (request.offset < 0) co_return std::unexpected(read_error(ReadError::invalid_offset()));
  // The permit stays here, released once the read is over; the pool gets copies of the paths.
  auto op = blocking_read<v1::TextPage>(
      app->blocking(),
      [transcript = source->transcript, spool = source->spool_dir, session = source->session_id,
       account = source->account_id, call = std::move(request.call_id), offset = static_cast<uint64_t>(request.offset),
       end = source->end]() -> std::expected<v1::TextPage, ReadError> {
        // An end from an external session limits the lookup to what that session had saved;
        // otherwise end is empty and the permit guards the transcript.
        auto page =
            dovek_session_store::read::results::read_result(transcript, spool, session, account, call, offset, end);
        if (!page) return std::unexpected(std::move(page.error()));
        v1::TextPage out;
        out.content = std::move(page->content);
        out.total_bytes = static_cast<int64_t>(page->total_bytes);
        if (page->next_offset) out.next_offset = static_cast<int64_t>(*page->next_offset);
        out.ui_hidden_suffix_lines = page->ui_hidden_suffix_lines;
        return out;
      });
  auto page = co_await std::move(op);
  source->permit.release();
  co_return page;
}

dovek_async::Async<std::expected<v1::SessionAttachmentPage, v1::Error>> read_session_attachment(
    std::shared_ptr<AppServer> app, v1::SessionAttachmentReadRequest request) {
  // The thread need not be installed: the account used for listings is found instead and handed to
  // the reader with the state root.
  auto finding = identity::find_listing_account(*app);
  auto account = co_await std::move(finding);
  if (!account) co_return std::unexpected(account.error());
  // The lambda holds its own copies of root, account and request, so it does not depend on the
  // server object while it runs.
  auto op = blocking_read<v1::SessionAttachmentPage>(
      app->blocking(), [root = app->paths().root(), account = std::move(*account), request = std::move(request)] {
        return session_attachment::read(root, account, request);
      });
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::api::reads
