/*
 * Builds one page in three steps: filter a snapshot of the hub by account and cursor, sort and cut
 * it, then describe each session that is left. Live activity fills a summary first, and the saved
 * transcript's title and recency are laid over it when there is a summarizer. The page is fixed
 * before the first description is awaited, so a session loaded meanwhile is not in this reply.
 */
#include "dovek-app-server/api/stage.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/hub.h"

namespace dovek_app_server::api::stage {

namespace v1 = dovek_protocol::v1;

dovek_async::Async<std::expected<v1::LiveSessionsResponse, v1::Error>> list_stage(std::shared_ptr<AppServer> app,
                                                                                  v1::LiveSessionsRequest request,
                                                                                  Summarize summarize) {
  auto finding = identity::find_listing_account(*app);
  auto account = co_await std::move(finding);
  if (!account) co_return std::unexpected(account.error());
  std::vector<AppServer::SessionHandle> kept;
  if (app->hub()) {
    for (auto& session : app->hub()->snapshot_sessions()) {
      if (session->account_id() != *account || session->is_side() || session->is_transient()) continue;
      // The cursor is exclusive and compared as text, so it need not name a session that is still
      // loaded.
      if (request.after && !(session->session_id() > *request.after)) continue;
      kept.push_back(std::move(session));
    }
  }
  // Sorting by the same id the cursor compares keeps paging from skipping or repeating a session.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a->session_id() < b->session_id(); });
  v1::LiveSessionsResponse reply;
  // With 51 matches the page keeps 50 and the cursor is the 50th id; with exactly 50 there is no
  // cursor.
  if (kept.size() > kPageSessions) {
    kept.resize(kPageSessions);
    reply.next_cursor = kept.back()->session_id();
  }
  for (const auto& session : kept) {
    auto activity = session->subscribers().activity();
    v1::LiveSessionSummary summary;
    auto working = session->keeps_loaded();
    if (auto work = co_await std::move(working)) summary.work = std::move(work->kinds);
    auto describing = session->listed_thread();
    summary.thread = co_await std::move(describing);
    summary.title = std::move(activity.title);
    summary.preview = std::move(activity.preview);
    summary.updated_at = activity.last_event_at;
    summary.recency_at_unix_ms = activity.last_turn_started_at;
    std::optional<std::filesystem::path> transcript;
    if (summarize) {
      auto looking = session->listed_transcript();
      transcript = co_await std::move(looking);
    }
    if (transcript) {
      std::optional<TranscriptSummary> saved;
      std::optional<std::string> failed;
      try {
        // The job borrows the transcript, account and summarizer from this frame, so it is awaited
        // before they go.
        auto op = dovek_async::run_blocking(app->blocking(), [&] { return summarize(*transcript, *account); });
        saved = co_await std::move(op);
      } catch (const std::exception& e) {
        failed = e.what();
      }
      if (failed) co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, std::move(*failed)});
      if (saved) {
        summary.title = std::move(saved->title);
        summary.recency_at_unix_ms = std::max(summary.recency_at_unix_ms, saved->recency_at_unix_ms);
      }
    }
    // Comes last because a saved title replaces the live one even when it is empty.
    if (summary.title.empty()) summary.title = kDefaultTitle;
    reply.sessions.push_back(std::move(summary));
  }
  co_return reply;
}

}  // namespace dovek_app_server::api::stage
