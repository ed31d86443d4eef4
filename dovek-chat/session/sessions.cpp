/*
 * Asks a server for its saved sessions and starts or opens others, turning a failed call or a
 * reply of the wrong kind into a ServerTurnError. Paging is built on list_page: list_all and
 * own_row call it in a loop and feed each page's next cursor into the following request. start_new
 * waits for the session to be ready and moves it once the reply names the new thread, whereas open
 * only leaves a pending switch on the session. The conversions row and thread_start send nothing.
 */
#include "dovek-chat/session/sessions.h"

#include <unordered_set>

#include "async/awaitable.h"
#include "dovek-chat/session/session.h"
#include "dovek-protocol/v1/backend.h"
#include "dovek-tui/display/settings.h"
#include "log/log.h"

namespace dovek_chat::session::sessions {

namespace v1 = dovek_protocol::v1;

// The client is a value parameter, so the coroutine holds its own copy while it waits for the
// reply.
dovek_async::Async<std::expected<Page, ServerTurnError>> list_page(dovek_client::SessionClient client,
                                                                   std::optional<std::string> before) {
  using Result = std::expected<Page, ServerTurnError>;
  v1::Request request;
  request.set_session_list_request().before = std::move(before);
  auto op = client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return Result(std::unexpected(ServerTurnError::from_client(reply.error())));
  auto* listed = reply->session_list_response();
  // A reply of another kind, such as a bare acceptance, gives null here; it becomes an error, so
  // that the caller does not take it for an empty page.
  if (!listed) co_return Result(std::unexpected(ServerTurnError{std::string(kNotListed)}));
  co_return Result(Page{std::move(listed->sessions), std::move(listed->next_cursor)});
}

std::optional<Row> row(const v1::SessionSummary& summary) {
  using namespace std::chrono;
  // Both bounds are inclusive and in UTC seconds: `last` is 253402300799, so 253402300800, the
  // first second of year 10000, gives no row.
  constexpr sys_seconds first{sys_days{year{-9999} / January / 1}};
  constexpr sys_seconds last{sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59}};
  // The raw counts are compared before any date is made of them, so even the extremes of int64_t
  // are refused without calendar arithmetic.
  if (summary.created_at < first.time_since_epoch().count() || summary.created_at > last.time_since_epoch().count())
    return std::nullopt;
  Row out{.session_id = summary.session_id,
          .cwd = summary.cwd,
          .title = std::nullopt,
          .time = sys_seconds{seconds{summary.created_at}}};
  if (!summary.title.empty()) out.title = summary.title;
  return out;
}

v1::ThreadStartRequest thread_start(const dovek_tui::display::settings::SessionSettings& settings) {
  v1::ThreadStartRequest r;
  r.model = settings.model;
  r.unattended = false;
  // On this path provider, speed and effort stay unset, and mode and profile are sent as
  // Unspecified.
  if (v1::external_agent(settings.backend)) {
    r.mode = v1::SessionMode::Unspecified;
    r.profile = v1::SessionProfile::Unspecified;
    r.backend = settings.backend;
    r.settings_carried_over = false;
    return r;
  }
  r.provider = settings.provider;
  r.speed = settings.speed;
  // An empty effort setting stands for none chosen.
  r.effort.emplace().effort = settings.effort;
  r.mode = settings.mode;
  r.profile = settings.profile;
  // Fixed rather than copied from the settings: a backend number that is not an external agent
  // also ends up here.
  r.backend = v1::Backend::Velmora;
  r.settings_carried_over = true;
  return r;
}

dovek_async::Async<std::expected<void, ServerTurnError>> start_new(ServerSession& session,
                                                                   v1::ThreadStartRequest start) {
  using Result = std::expected<void, ServerTurnError>;
  auto ready_op = session.wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Result(std::unexpected(std::move(ready.error())));
  if (!start.cwd) start.cwd = ready->cwd;
  v1::Request request;
  request.set_thread_start_request() = std::move(start);
  auto op = ready->client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return Result(std::unexpected(ServerTurnError::from_client(reply.error())));
  const auto* info = reply->thread_info();
  if (!info) co_return Result(std::unexpected(ServerTurnError{std::string(kNoNewSession)}));
  // Reached only with thread info in hand, so every earlier return leaves the session on the
  // thread it had. The client and the reach are kept from the ready state.
  session.moved_to(ready->client, *info, ready->reach);
  co_return Result();
}

dovek_async::Async<std::expected<void, ServerTurnError>> open(ServerSession& session, OpenRequest request) {
  using Result = std::expected<void, ServerTurnError>;
  if (!session.opener()) co_return Result(std::unexpected(ServerTurnError{std::string(kCannotOpen)}));
  auto op = session.opener()(std::move(request));
  auto opened = co_await std::move(op);
  if (!opened) {
    // A client error keeps its own wording for the user. The other alternative has to be a string,
    // since std::get throws otherwise; its text goes to the log and the user sees the fixed
    // message.
    if (const auto* client = std::get_if<dovek_client::ClientError>(&opened.error()))
      co_return Result(std::unexpected(ServerTurnError::from_client(*client)));
    dovek_log::warn("dovek_tui::server_session::sessions", "Dovek server session did not open",
                    {{"error", std::get<std::string>(opened.error())}});
    co_return Result(std::unexpected(ServerTurnError{std::string(kNotOpened)}));
  }
  session.set_pending_switch(std::move(*opened));
  co_return Result();
}

dovek_async::Async<std::expected<void, ServerTurnError>> open_saved(ServerSession& session, std::string session_id) {
  auto op = open(session, OpenRequest{std::move(session_id), std::nullopt});
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<std::vector<v1::SessionSummary>, ServerTurnError>> list_all(
    dovek_client::SessionClient client) {
  using Result = std::expected<std::vector<v1::SessionSummary>, ServerTurnError>;
  std::vector<v1::SessionSummary> all;
  std::optional<std::string> cursor;
  std::unordered_set<std::string> asked;
  while (true) {
    auto op = list_page(client, cursor);
    auto page = co_await std::move(op);
    // A failure on a later page drops the sessions gathered so far: the caller gets the whole list
    // or an error.
    if (!page) co_return Result(std::unexpected(std::move(page.error())));
    for (auto& summary : page->sessions) all.push_back(std::move(summary));
    // The insert fails for a cursor seen before. With next cursors c1, c2, c1 the third page is
    // still kept, its c1 is refused, and the loop ends after three requests.
    if (!page->next_cursor || !asked.insert(*page->next_cursor).second) co_return Result(std::move(all));
    cursor = std::move(page->next_cursor);
  }
}

dovek_async::Async<std::expected<std::optional<Row>, ServerTurnError>> own_row(ServerSession& session) {
  using Result = std::expected<std::optional<Row>, ServerTurnError>;
  auto ready_op = session.wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Result(std::unexpected(std::move(ready.error())));
  std::optional<std::string> cursor;
  // Every cursor asked for: a server that hands one back again would be asked for pages without end.
  std::unordered_set<std::string> asked;
  while (true) {
    auto op = list_page(ready->client, cursor);
    auto page = co_await std::move(op);
    if (!page) co_return Result(std::unexpected(std::move(page.error())));
    // The search stops at the first match without asking for more pages. A match whose time row
    // refuses gives none, the same answer as a session that is not listed.
    for (const auto& summary : page->sessions)
      if (summary.session_id == ready->session_id) co_return Result(row(summary));
    if (!page->next_cursor || !asked.insert(*page->next_cursor).second) co_return Result(std::nullopt);
    cursor = std::move(page->next_cursor);
  }
}

}  // namespace dovek_chat::session::sessions
