/*
 * Mirrors the tool list of one followed thread, turns servers that cannot be used into user
 * notices, and runs the requests that read the list or reload the MCP servers. A reply ends up in
 * SharedTools::heard, which drops records of other threads and old revisions, and the dialog
 * snapshot is then built from the mirror. follow has to name the thread first, since records of
 * any other thread are not stored. The methods that change the mirror check the owning loop and
 * take no lock.
 */
#include "dovek-chat/session/tools.h"

#include "async/awaitable.h"
#include "dovek-chat/session/session.h"

namespace dovek_chat::session::tools {

std::optional<Notice> notice_for(const ToolServerEntry& e) {
  switch (e.status) {
    case ServerState::Unavailable:
      // The wording depends on who provides the server: a plugin's notice shows its display name
      // and points to /plugins, a plain server's shows the server name and points to /mcp. Both
      // use e.name as the key.
      if (e.plugin)
        return Notice{e.name, *e.plugin + " is unavailable. Open /plugins to retry or manage your account."};
      return Notice{e.name, "MCP server `" + e.name + "` is unavailable. Open /mcp for details."};
    case ServerState::RequiresAuthentication:
      // A plugin's own flow signs its servers in.
      if (e.plugin) return std::nullopt;
      return Notice{e.name,
                    "MCP server `" + e.name + "` requires authentication; run `velmora mcp login " + e.name + "`"};
    case ServerState::Other:
      break;
  }
  return std::nullopt;
}

// at_ moves past an entry before its notice is returned, so the following call resumes after it.
// Once the end is reached, further calls keep returning nullopt.
std::optional<Notice> unavailable_notice::next() {
  while (at_ < entries_.size())
    if (auto n = notice_for(entries_[at_++])) return n;
  return std::nullopt;
}

}  // namespace dovek_chat::session::tools

#include "async/awaitable.h"
#include "async/waiters.h"
#include "log/log.h"

namespace dovek_chat::session::tools {

namespace v1 = dovek_protocol::v1;

namespace {
constexpr const char* kLogTarget = "dovek_tui::server_session::tools";
}

std::vector<ToolServerEntry> entries_of(const v1::ThreadTools& tools) {
  std::vector<ToolServerEntry> out;
  const auto* servers = tools.servers();
  // A record without a server list, such as one that carries an error, gives no entries.
  if (!servers) return out;
  for (const auto& s : servers->servers) {
    ToolServerEntry e;
    e.name = s.name;
    // A managed server with an empty plugin list keeps `plugin` unset, so its notices are worded
    // as for a plain MCP server.
    if (const auto* managed = s.managed(); managed && !managed->plugins.empty()) e.plugin = managed->display_name;
    e.status = s.status == v1::McpServerStatus::LoginRequired   ? ServerState::RequiresAuthentication
               : s.status == v1::McpServerStatus::StartupFailed ? ServerState::Unavailable
                                                                : ServerState::Other;
    out.push_back(std::move(e));
  }
  return out;
}

SharedTools::SharedTools(app::event::AppEventSender events)
    : s_(std::make_shared<Shared>()), events_(std::move(events)) {
  // wake() dereferences this pointer, so it is filled here once; copies of SharedTools share it
  // through s_.
  s_->wake_waiters = std::make_shared<dovek_async::Waiters>();
}

namespace {
constexpr const char* kMirror = "a session's tools mirror was changed off the session's loop";
}  // namespace

void SharedTools::heard(const std::string& thread_id, v1::ThreadTools tools) const {
  s_->owner.check(kMirror);
  std::vector<std::string> notices;
  {
    auto& st = s_->state;
    // Revisions must rise strictly: with 7 stored, 7 and 6 are dropped and 8 is taken. After
    // follow() has cleared `latest`, any revision is accepted.
    const bool newer = !st.latest || st.latest->revision < tools.revision;
    if (thread_id == st.thread && newer) {
      // With announcing off the record is still stored below, but its servers are not added to
      // `announced`, so they can still be announced by a later revision.
      if (st.announcing) {
        if (tools.servers()) {
          auto entries = entries_of(tools);
          // The walk holds only a span, so `entries` must be a named local that outlives it.
          unavailable_notice walk(entries);
          // insert() reports whether the server name is new, so a server gets one notice however
          // many revisions list it as unusable. The text is moved out only after the key has been
          // copied into the set.
          while (auto n = walk.next())
            if (st.announced.insert(n->server).second) notices.push_back(std::move(n->text));
        } else if (const auto* error = tools.unavailable()) {
          // Every error shares the empty key: only the first one is announced.
          if (st.announced.insert(std::string()).second) notices.push_back(*error);
        }
      }
      // This has to follow the notice code, because `error` points into `tools` and entries_of
      // reads from it.
      st.latest = std::move(tools);
      ++st.version;
    }
  }
  // Events go out once the mirror is up to date, notices before ToolsChanged. ToolsChanged is sent
  // for a dropped record too, so receiving it does not prove that `version` moved.
  for (auto& text : notices) events_.send(app::event::ToolNotice{std::move(text)});
  events_.send(app::event::ToolsChanged{});
}

void SharedTools::heard_read(const std::string& thread_id, std::expected<v1::ThreadTools, std::string> read) const {
  // A failed read leaves the last good record in place and sends no event.
  if (!read) {
    dovek_log::warn(kLogTarget, "the session's tools could not be read", {{"error", read.error()}});
    return;
  }
  heard(thread_id, std::move(*read));
}

void SharedTools::stop_announcing() const {
  s_->owner.check(kMirror);
  s_->state.announcing = false;
}

void SharedTools::start_announcing() const {
  s_->owner.check(kMirror);
  s_->state.announcing = true;
  wake();
}

uint64_t SharedTools::version() const { return s_->state.version; }

// Builds the dialog's view from the mirror alone, without a request. `version` is copied in so
// that a holder can compare it with version() and tell whether the mirror has changed since.
dovek_tui::server_session::tools::McpDialogSnapshot SharedTools::snapshot(bool desktop_managed) const {
  dovek_tui::server_session::tools::McpDialogSnapshot snap;
  {
    const auto& st = s_->state;
    snap.version = st.version;
    // No record yet, as right after follow(), is shown the same way as a daemon that is still
    // discovering.
    if (!st.latest || st.latest->discovering()) {
      snap.status = {dovek_tui::server_session::tools::McpDialogStatusKind::Discovering, {}};
    } else if (const auto* servers = st.latest->servers()) {
      snap.status = {dovek_tui::server_session::tools::McpDialogStatusKind::Loaded, {}};
      for (const auto& record : servers->servers) {
        // A record that ShownServer::of declines is only counted, managed ones apart from the
        // rest. Three records of which one managed and one plain are declined give one shown
        // server and both counters at 1.
        if (auto shown = dovek_tui::slash::mcp_view::ShownServer::of(record)) {
          snap.servers.push_back(std::move(*shown));
        } else if (record.managed()) {
          ++snap.hidden_connections;
        } else {
          ++snap.hidden_servers;
        }
      }
    } else if (const auto* error = st.latest->unavailable()) {
      snap.status = {dovek_tui::server_session::tools::McpDialogStatusKind::Failed, *error};
    } else {
      snap.status = {dovek_tui::server_session::tools::McpDialogStatusKind::Unsupported, {}};
    }
  }
  // The flag is the caller's and is the same for every shown server; it does not come from the
  // record's own managed().
  for (auto& s : snap.servers) s.managed = desktop_managed;
  return snap;
}

void SharedTools::follow(const std::string& thread_id) const {
  s_->owner.check(kMirror);
  auto& st = s_->state;
  // Moving from one thread to another turns announcing off; the first follow, or following the
  // same thread again, keeps it as it was. From "" to t1 keeps it, from t1 to t2 clears it.
  // `announced` is kept in all cases.
  if (!st.thread.empty() && st.thread != thread_id) st.announcing = false;
  st.thread = thread_id;
  st.latest.reset();
  // Dropping the record changes what snapshot() shows, so the version rises here as well.
  ++st.version;
}

void SharedTools::wake() const {
  s_->owner.check(kMirror);
  // The flag is set before the waiters are notified, so that one that resumes finds it in
  // take_wake().
  s_->woken = true;
  s_->wake_waiters->notify_all();
}

bool SharedTools::take_wake() const {
  s_->owner.check(kMirror);
  // Reads and clears in one step, so several wakes before a take count as one.
  return std::exchange(s_->woken, false);
}

bool SharedTools::woken() const { return s_->woken; }

State SharedTools::state() const { return s_->state; }

// Both parameters are taken by value, so the coroutine owns them while it is suspended.
dovek_async::Async<std::expected<v1::ThreadTools, ServerTurnError>> read_tools(dovek_client::SessionClient client,
                                                                               std::string thread_id) {
  using Result = std::expected<v1::ThreadTools, ServerTurnError>;
  v1::Request request;
  request.set_thread_tools_read_request().thread_id = std::move(thread_id);
  auto op = client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return Result(std::unexpected(ServerTurnError::from_client(reply.error())));
  // A reply of another kind is not an error to the client, so it is turned into the kNoTools text
  // here.
  if (auto* tools = reply->thread_tools()) co_return Result(std::move(*tools));
  co_return Result(std::unexpected(ServerTurnError{std::string(kNoTools)}));
}

dovek_async::Async<std::expected<v1::ThreadTools, std::string>> refresh_tools(ServerSession& session) {
  using Result = std::expected<v1::ThreadTools, std::string>;
  auto ready_op = session.wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Result(std::unexpected(ready.error().message));
  auto op = read_tools(ready->client, ready->thread_id);
  auto tools = co_await std::move(op);
  if (!tools) co_return Result(std::unexpected(tools.error().message));
  // The mirror gets a copy because the record is also the result. The caller receives the daemon's
  // answer even when heard() drops it as not newer.
  session.tools().heard(ready->thread_id, *tools);
  co_return Result(std::move(*tools));
}

dovek_async::Async<std::expected<dovek_tui::server_session::tools::McpDialogSnapshot, std::string>> reload_mcp(
    ServerSession& session) {
  using Result = std::expected<dovek_tui::server_session::tools::McpDialogSnapshot, std::string>;
  // Comes before the first wait, so records that arrive while the reload is running are taken in
  // silently as well. Nothing here turns announcing on again, on success or on failure; that takes
  // start_announcing().
  session.tools().stop_announcing();
  auto ready_op = session.wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Result(std::unexpected(ready.error().message));
  v1::Request request;
  request.set_thread_mcp_reload_request().thread_id = ready->thread_id;
  auto op = ready->client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return Result(std::unexpected(ServerTurnError::from_client(reply.error()).message));
  auto* tools = reply->thread_tools();
  if (!tools) co_return Result(std::unexpected(std::string(kNotReloaded)));
  session.tools().heard(ready->thread_id, std::move(*tools));
  // The answer is read back from the session after heard(), not built from the reply.
  co_return Result(session.mcp_dialog_snapshot());
}

dovek_async::Async<std::expected<dovek_tui::server_session::tools::McpDialogSnapshot, std::string>> mcp_snapshot(
    ServerSession& session) {
  using Result = std::expected<dovek_tui::server_session::tools::McpDialogSnapshot, std::string>;
  auto op = refresh_tools(session);
  auto tools = co_await std::move(op);
  if (!tools) co_return Result(std::unexpected(std::move(tools.error())));
  // The record itself is not used: refresh_tools has already handed it to the mirror.
  co_return Result(session.mcp_dialog_snapshot());
}

}  // namespace dovek_chat::session::tools
