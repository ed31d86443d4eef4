#pragma once

// The /mcp dialog: the session's MCP servers (or, in connections mode, the account connections
// plugins use), one server's details and actions, its tools, one tool's parameters, and the
// progress of a running operation. It never talks to the server: operations leave the key
// handler as requests and the host reports back through update_action and finish_action.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/mcp_snapshot.h"
#include "dovek-tui/memory_dialog.h"
#include "dovek-tui/slash/mcp_view.h"

namespace dovek_tui::mcp_dialog {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;
using server_session::tools::McpDialogSnapshot;
using slash::mcp_view::McpDialogActionUpdate;
using slash::mcp_view::ShownServer;

// One line drawer for every dialog.
using memory_dialog::render_line_at;

enum class McpServerAction : uint8_t {
  ManageAccount,
  ViewTools,
  Authenticate,
  ClearAuthentication,
  Reconnect,
  Disable,
  Enable
};

std::string_view action_label(McpServerAction action, const ShownServer& server);

// The actions the server offers, in display order.
std::vector<McpServerAction> server_actions(const ShownServer& server);

// Keeps the servers of one kind (Connection servers with `connections`, the others without) and
// sorts them stably by group, then bytewise by name.
void prepare_snapshot(McpDialogSnapshot& snapshot, bool connections);

// "builtin/<name>" for the built-in pelko, chrome and computer-use servers, else the name.
std::string dialog_key(const ShownServer& server);
const ShownServer* find_server(const McpDialogSnapshot& snapshot, std::string_view key);

// Dim label padded to 12 columns, then the value.
Line field_line(std::string_view label, std::string_view value);
// The text after "→ " (selected, accent) or two spaces (text colour) at `row`.
void choice_line(Buffer& buffer, const Rect& area, uint16_t row, bool selected, std::string_view text);
// The computer-use server's status as its list row shows it.
std::string computer_use_status(const ShownServer& server);
bool is_computer_use(const ShownServer& server);

namespace view {
struct List {
  friend bool operator==(const List&, const List&) = default;
};
struct Detail {
  std::string server;
  friend bool operator==(const Detail&, const Detail&) = default;
};
struct Tools {
  std::string server;
  friend bool operator==(const Tools&, const Tools&) = default;
};
struct Tool {
  std::string server;
  std::string tool;
  friend bool operator==(const Tool&, const Tool&) = default;
};
struct Action {
  std::string server;  // empty: every server
  std::string title;
  std::string message;
  std::optional<std::string> final_message;
  bool authenticating = false;
  bool done = false;
  friend bool operator==(const Action&, const Action&) = default;
};
}  // namespace view
using McpDialogView = std::variant<view::List, view::Detail, view::Tools, view::Tool, view::Action>;

namespace request {
struct ManageAccount {
  std::string server;
  friend bool operator==(const ManageAccount&, const ManageAccount&) = default;
};
struct Authenticate {
  std::string server;
  friend bool operator==(const Authenticate&, const Authenticate&) = default;
};
struct ClearAuthentication {
  std::string server;
  friend bool operator==(const ClearAuthentication&, const ClearAuthentication&) = default;
};
struct Reconnect {
  std::string server;  // empty: every server
  friend bool operator==(const Reconnect&, const Reconnect&) = default;
};
struct SetEnabled {
  std::string server;
  bool enabled = false;
  friend bool operator==(const SetEnabled&, const SetEnabled&) = default;
};
}  // namespace request
using McpDialogRequest = std::variant<request::ManageAccount, request::Authenticate, request::ClearAuthentication,
                                      request::Reconnect, request::SetEnabled>;

namespace outcome {
struct Run {
  McpDialogRequest request;
  friend bool operator==(const Run&, const Run&) = default;
};
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
// Esc while a sign-in runs: the sign-in goes on, its result still updates the list.
struct LeftAuthentication {
  friend bool operator==(const LeftAuthentication&, const LeftAuthentication&) = default;
};
}  // namespace outcome
using McpDialogOutcome = std::variant<outcome::Nothing, outcome::Close, outcome::LeftAuthentication, outcome::Run>;

class McpDialogState {
 public:
  explicit McpDialogState(McpDialogSnapshot snapshot, bool connections = false);

  void focus_server(std::string_view key);
  McpDialogOutcome handle_key(const custom_terminal::input::Key& key);
  void refresh(McpDialogSnapshot snapshot);
  void update_action(const McpDialogActionUpdate& update);
  void finish_action(std::expected<McpDialogSnapshot, std::string> result);
  void render(const Rect& area, Buffer& buffer) const;

  const McpDialogSnapshot& snapshot() const { return snapshot_; }
  const McpDialogView& view() const { return view_; }
  size_t server_cursor() const { return server_cursor_; }
  size_t tool_cursor() const { return tool_cursor_; }
  size_t action_cursor() const { return action_cursor_; }
  bool connections() const { return connections_; }

 private:
  McpDialogOutcome start_action(std::string key, std::string title, std::string_view message, McpDialogRequest request,
                                bool authenticating);
  McpDialogOutcome refresh_all();
  McpDialogOutcome enter();
  McpDialogOutcome back();
  void move(int delta);
  void back_to_detail(const std::string& key);
  void install(McpDialogSnapshot snapshot, std::optional<std::string> focus);
  void clamp_cursors();
  const ShownServer* selected() const;

  void render_list(const Rect& inner, Buffer& buffer) const;
  void render_detail(const Rect& inner, Buffer& buffer, const std::string& key) const;
  void render_tools(const Rect& inner, Buffer& buffer, const std::string& key) const;
  void render_tool(const Rect& inner, Buffer& buffer, const view::Tool& v) const;
  void render_action(const Rect& inner, Buffer& buffer, const view::Action& v) const;

  McpDialogSnapshot snapshot_;
  McpDialogView view_;
  size_t server_cursor_ = 0;
  size_t tool_cursor_ = 0;
  size_t action_cursor_ = 0;
  bool connections_ = false;
};

}  // namespace dovek_tui::mcp_dialog
