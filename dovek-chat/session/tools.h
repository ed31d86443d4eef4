#pragma once

// One notice for each tool server of a new tool list that cannot be used.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/session/owner.h"
#include "dovek-chat/session/state.h"
#include "dovek-client/client.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/mcp_snapshot.h"

namespace dovek_chat::session {
class ServerSession;
}

namespace dovek_chat::session::tools {

enum class ServerState { Other, RequiresAuthentication, Unavailable };

// What a notice reads of one tool-server entry of the tool list.
struct ToolServerEntry {
  std::string name;
  std::optional<std::string> plugin;  // the providing plugin's display name
  ServerState status = ServerState::Other;
};

struct Notice {
  std::string server;  // the key under which the announcement is remembered
  std::string text;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The notice of one entry, or none.
std::optional<Notice> notice_for(const ToolServerEntry& entry);

// Walks the entries, yielding the next notice each step and skipping the entries without one.
class unavailable_notice {
 public:
  explicit unavailable_notice(std::span<const ToolServerEntry> entries) : entries_(entries) {}
  std::optional<Notice> next();

 private:
  std::span<const ToolServerEntry> entries_;
  size_t at_ = 0;
};

// The mirror of the followed thread's tools, above all the state of its MCP servers.
struct State {
  std::optional<dovek_protocol::v1::ThreadTools> latest;
  std::string thread;
  std::unordered_set<std::string> announced;
  uint64_t version = 0;
  bool announcing = false;
};

// The entries of a tools record that a notice reads.
std::vector<ToolServerEntry> entries_of(const dovek_protocol::v1::ThreadTools& tools);

// Copies share one mirror, which belongs to the loop the session was made on (owner.h).
class SharedTools {
 public:
  explicit SharedTools(app::event::AppEventSender events);

  // A tools record the daemon reported for `thread_id`; ToolsChanged goes out whatever happens.
  void heard(const std::string& thread_id, dovek_protocol::v1::ThreadTools tools) const;
  // The outcome of a tools read: a record as heard, or an error that is only logged.
  void heard_read(const std::string& thread_id, std::expected<dovek_protocol::v1::ThreadTools, std::string> read) const;
  void stop_announcing() const;
  void start_announcing() const;
  uint64_t version() const;
  dovek_tui::server_session::tools::McpDialogSnapshot snapshot(bool desktop_managed) const;
  // The route follows `thread_id` from now on.
  void follow(const std::string& thread_id) const;
  // Asks the routing loop to read the tools again.
  void wake() const;
  // The signal `wake` gives; one kept while nobody waits.
  const std::shared_ptr<dovek_async::Waiters>& wake_waiters() const { return s_->wake_waiters; }
  bool take_wake() const;
  bool woken() const;
  // A copy of the state, for tests and the dialog.
  State state() const;

 private:
  struct Shared {
    LoopOwner owner;
    State state;
    bool woken = false;
    std::shared_ptr<dovek_async::Waiters> wake_waiters;
  };
  std::shared_ptr<Shared> s_;
  app::event::AppEventSender events_;
};

inline constexpr std::string_view kNoTools = "The Dovek server did not report this session's tools";

// The session's tools as the daemon reports them now.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadTools, ServerTurnError>> read_tools(
    dovek_client::SessionClient client, std::string thread_id);

inline constexpr std::string_view kNotReloaded = "The Dovek server did not reload the MCP servers";

// The requests below wait until the session is ready and answer every failure as the text the
// user sees. The session must outlive the call.

// Reads the tool list again and mirrors it.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadTools, std::string>> refresh_tools(
    ServerSession& session);
// Restarts the session's MCP servers on the daemon; the tool-list change this brings is taken
// in without a notice.
[[nodiscard]] dovek_async::Async<std::expected<dovek_tui::server_session::tools::McpDialogSnapshot, std::string>>
reload_mcp(ServerSession& session);
// What `/mcp` opens with, after a fresh read of the tools.
[[nodiscard]] dovek_async::Async<std::expected<dovek_tui::server_session::tools::McpDialogSnapshot, std::string>>
mcp_snapshot(ServerSession& session);

}  // namespace dovek_chat::session::tools
