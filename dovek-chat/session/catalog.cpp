/*
 * Fetches one source's live sessions and, when wanted, one page of its saved ones, then turns the
 * result into the stage's form. The two fetches run under separate time bounds and report through
 * optional slots owned by the snapshot coroutine; a slot left empty is the only sign of failure or
 * timeout. The conversion reads those slots together with the flag saying whether a page was
 * wanted, so it can tell a failed page from one nobody asked for.
 */
#include "dovek-chat/session/catalog.h"

#include "async/race.h"
#include "log/log.h"

namespace dovek_chat::session::catalog {

namespace v1 = dovek_protocol::v1;
using dovek_async::Async;

namespace {

constexpr const char* kLogTarget = "dovek_tui::server_session::catalog";

// Every page of the live sessions; none when a page fails or the server repeats its cursor.
Async<void> live_sessions(dovek_client::SessionClient client, std::optional<std::vector<v1::LiveSessionSummary>>& out) {
  std::vector<v1::LiveSessionSummary> all;
  std::optional<std::string> after;
  for (;;) {
    v1::Request request;
    request.set_live_sessions_request().after = after;
    auto op = client.request(std::move(request));
    auto reply = co_await std::move(op);
    if (!reply) {
      ServerTurnError::from_client(reply.error());
      co_return;
    }
    auto* page = reply->live_sessions_response();
    if (!page) {
      dovek_log::warn(kLogTarget, "The server did not list sessions");
      co_return;
    }
    for (auto& s : page->sessions) all.push_back(std::move(s));
    // The missing cursor must be tested before the comparison below: on a one-page list `after` is
    // empty too, and the end would be taken for a repeat.
    if (!page->next_cursor) break;
    if (page->next_cursor == after) {
      dovek_log::warn(kLogTarget, "The server did not advance the session list");
      co_return;
    }
    after = std::move(page->next_cursor);
  }
  // Stored only after the last page, so a failure or timeout midway leaves `out` empty and not a
  // partial list.
  out = std::move(all);
}

Async<void> saved_page(dovek_client::SessionClient client, std::optional<std::string> cursor,
                       std::optional<dovek_chat::session::sessions::Page>& out) {
  auto op = dovek_chat::session::sessions::list_page(std::move(client), std::move(cursor));
  auto page = co_await std::move(op);
  if (page) out = std::move(*page);
}

// `op` for at most `timeout`; what it stored by then stays.
Async<void> bounded(Async<void> op, std::chrono::steady_clock::duration timeout) {
  // Which side won is not looked at; the caller learns it from the slot the operation fills.
  auto race = dovek_async::first_of(std::move(op), dovek_async::sleep_for(timeout));
  co_await std::move(race);
}

// Takes the place of the saved-page fetch, so that the joint wait has two operations either way.
Async<void> nothing() { co_return; }

std::string model_of(const v1::ThreadInfo& thread) { return thread.settings ? thread.settings->model : std::string(); }

}  // namespace

Async<Snapshot> snapshot(Source source, std::vector<dovek_tui::stage::PageRequest> requests,
                         std::chrono::steady_clock::duration timeout) {
  Snapshot snap{.source = source.reach};
  for (auto& r : requests)
    if (r.source == source.reach) {
      snap.request = std::move(r);
      break;
    }
  // A source the stage does not know yet starts with its first page; a known one only when it
  // wants its next page.
  snap.page_wanted = !snap.request || snap.request->loading;
  // Both fetches write into these locals, so they have to stay in place until the joint wait below
  // is over.
  std::optional<std::vector<v1::LiveSessionSummary>> live;
  std::optional<dovek_chat::session::sessions::Page> page;
  auto live_op = bounded(live_sessions(source.client, live), timeout);
  auto page_op =
      snap.page_wanted
          ? bounded(saved_page(source.client, snap.request ? snap.request->cursor : std::nullopt, page), timeout)
          : nothing();
  auto both = dovek_async::all_of(std::move(live_op), std::move(page_op));
  co_await std::move(both);
  snap.live = std::move(live);
  snap.page = std::move(page);
  co_return snap;
}

dovek_tui::stage::CatalogSource catalog_source(const Snapshot& snap) {
  // Reachable depends on the live half alone: an empty list still counts as reachable, a missing
  // one does not, even if the saved page came.
  dovek_tui::stage::CatalogSource out{.source = snap.source, .reachable = snap.live.has_value()};
  if (snap.live)
    for (const auto& s : *snap.live) {
      // The id, project and model all come from the thread, so an entry without one is left out.
      if (!s.thread) continue;
      out.sessions.push_back(dovek_tui::stage::CatalogSession{.session_id = s.thread->session_id,
                                                              .project = s.thread->cwd,
                                                              .model = model_of(*s.thread),
                                                              .title = s.title,
                                                              .latest_message = s.preview,
                                                              .activity = s.work,
                                                              .updated_at_ms = s.recency_at_unix_ms});
    }
  if (!snap.page_wanted) return out;
  auto& page = out.page.emplace();
  if (!snap.page) {
    page.failed = true;
    return out;
  }
  for (const auto& s : snap.page->sessions)
    page.sessions.push_back(dovek_tui::stage::CatalogSession{.session_id = s.session_id,
                                                             .project = s.cwd,
                                                             .model = s.model,
                                                             .title = s.title,
                                                             .updated_at_ms = s.updated_at_unix_ms});
  page.next_cursor = snap.page->next_cursor;
  return out;
}

}  // namespace dovek_chat::session::catalog
