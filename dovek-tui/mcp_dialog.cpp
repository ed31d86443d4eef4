/*
 * Holds the state of the MCP server dialog, turns keys into view changes or requests, and draws
 * the current view. The view is a variant: a list leads to a server's detail, from there to its
 * tools and a single tool, or to a running action. Requests are not carried out here: handle_key
 * returns an outcome for the caller, which later reports back through update_action and
 * finish_action. Views refer to servers by key and look them up again on each use, because install
 * can replace the snapshot while a view is open. Cursors are plain indexes, so they are clamped
 * after such a change.
 */
#include "dovek-tui/mcp_dialog.h"

#include <algorithm>

#include "dovek-tui/slash/mcp_labels.h"
#include "dovek-tui/style.h"
#include "dovek-tui/text/width.h"
#include "dovek-tui/text/wrap.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::mcp_dialog {

namespace {

using custom_terminal::buffer::Color;
using custom_terminal::buffer::Named;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
using custom_terminal::input::Key;
using custom_terminal::input::KeyCode;
using slash::mcp_view::ServerAuth;
using slash::mcp_view::ServerStatus;
namespace source = slash::mcp_view::source;
namespace transport = slash::mcp_view::transport;
namespace modifier = custom_terminal::buffer::modifier;
namespace mods = custom_terminal::input::mods;

constexpr Style kDim{.add = modifier::kDim};
constexpr Style kBold{.add = modifier::kBold};

// Pads by display width and not by bytes, so names with wide or multi-byte characters still line
// up. Text already wider than the column is returned whole, not cut.
std::string pad(std::string_view text, size_t columns) {
  std::string out(text);
  for (size_t w = text::display_width(text); w < columns; ++w) out += ' ';
  return out;
}

// Replaces the first {} and no later one. A pattern without it comes back unchanged, as with
// "Opening account management...".
std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// The number is both the sort rank in prepare_snapshot and the index into kGroups in render_list,
// so a new group has to be added in all three places.
int group_of(const ShownServer& s) {
  if (std::holds_alternative<source::UserConfig>(s.source)) return 0;
  if (std::holds_alternative<source::Builtin>(s.source)) return 1;
  return 2;
}

bool is_connection(const ShownServer& s) { return std::holds_alternative<source::Connection>(s.source); }

// Meant for display only: lookups and requests use dialog_key, which is built from the name, and
// two connections could share a display name.
std::string display_name(const ShownServer& s) {
  if (const auto* c = std::get_if<source::Connection>(&s.source); c && !c->display_name.empty()) return c->display_name;
  return s.name;
}

std::string_view status_word(ServerStatus status) {
  switch (status) {
    case ServerStatus::Connected:
      return "running";
    case ServerStatus::NotStarted:
      return "ready";
    case ServerStatus::LoginRequired:
      return "login required";
    case ServerStatus::StartupFailed:
      return "failed";
    case ServerStatus::Disabled:
      return "disabled";
  }
  return "";
}

// The name takes 18 cells and the status 10, so the tools= column lines up between rows unless a
// name is longer than its column.
std::string server_row(const ShownServer& s) {
  if (is_computer_use(s)) return pad(s.name, 18) + " " + computer_use_status(s);
  return pad(display_name(s), 18) + " " + pad(status_word(s.status), 10) + " tools=" + std::to_string(s.tool_count);
}

// Adds in size_t and caps at 65535, because the sum could wrap round in 16 bits and land on a row
// near the top. With y = 65530 and offset 10 the result is 65535, not 4.
uint16_t row_at(const Rect& area, size_t offset) {
  return static_cast<uint16_t>(std::min<size_t>(size_t{area.y} + offset, 65535));
}

std::vector<std::string> wrapped_message(std::string_view text, uint16_t width) {
  std::vector<std::string> out;
  for (auto line : text::plain_lines(text, width)) out.emplace_back(line);
  return out;
}

bool is_char(const Key& key, char32_t c) { return key.code == KeyCode::Char && key.ch == c; }

}  // namespace

// Both source and name must match, so a user's own server called computer-use is treated like any
// other user server.
bool is_computer_use(const ShownServer& s) {
  return std::holds_alternative<source::Builtin>(s.source) && s.name == "computer-use";
}

std::string computer_use_status(const ShownServer& s) {
  switch (s.status) {
    case ServerStatus::Connected:
      return "connected (" + std::to_string(s.tool_count) + " tools)";
    case ServerStatus::NotStarted:
      return "not started";
    case ServerStatus::LoginRequired:
      return "login required";
    case ServerStatus::StartupFailed:
      return "startup failed";
    case ServerStatus::Disabled:
      return "disabled";
  }
  return "";
}

// Two labels depend on the server: the same action reads "Connect account" while login is
// required, and "Re-authenticate" once an OAuth credential is stored.
std::string_view action_label(McpServerAction action, const ShownServer& s) {
  switch (action) {
    case McpServerAction::ManageAccount:
      return s.status == ServerStatus::LoginRequired ? "Connect account" : "Manage account";
    case McpServerAction::ViewTools:
      return "View tools";
    case McpServerAction::Authenticate:
      return s.auth == ServerAuth::OAuthStored ? "Re-authenticate" : "Authenticate";
    case McpServerAction::ClearAuthentication:
      return "Clear authentication";
    case McpServerAction::Reconnect:
      return "Reconnect";
    case McpServerAction::Disable:
      return "Disable";
    case McpServerAction::Enable:
      return "Enable";
  }
  return "";
}

// The order returned here is what action_cursor_ indexes. Drawing, moving and Enter each call this
// again for the same server, so the result must depend on nothing but the server, or Enter could
// run a different action from the highlighted one.
std::vector<McpServerAction> server_actions(const ShownServer& s) {
  using A = McpServerAction;
  if (is_computer_use(s)) {
    // A managed server offers no actions at all, so callers have to cope with an empty list.
    if (s.managed) return {};
    return {s.status == ServerStatus::Disabled ? A::Enable : A::Disable};
  }
  std::vector<A> out;
  if (s.tool_count != 0) out.push_back(A::ViewTools);
  // Connections return early and so never offer enabling, disabling or the OAuth actions; their
  // sign-in is handled through the account.
  if (is_connection(s)) {
    out.push_back(A::ManageAccount);
    out.push_back(A::Reconnect);
    return out;
  }
  // A connected user server with three tools and a stored credential gets View tools,
  // Re-authenticate, Clear authentication, Reconnect, Disable, in that order. Once disabled, it
  // loses both OAuth actions and ends with Enable.
  if (s.status != ServerStatus::Disabled && (s.auth == ServerAuth::OAuthMissing || s.auth == ServerAuth::OAuthStored)) {
    out.push_back(A::Authenticate);
    if (s.auth == ServerAuth::OAuthStored) out.push_back(A::ClearAuthentication);
  }
  // While login is required, Reconnect is left out and the server can still be disabled.
  if (s.status == ServerStatus::LoginRequired) {
    out.push_back(A::Disable);
  } else if (s.status == ServerStatus::Disabled) {
    out.push_back(A::Enable);
  } else {
    out.push_back(A::Reconnect);
    out.push_back(A::Disable);
  }
  return out;
}

// Reduces a snapshot to what one dialog shows, either the account connections or the other
// servers, and puts it in display order. The constructor and install both run it before storing,
// so the rest of the code can rely on snapshot_ being filtered and grouped.
void prepare_snapshot(McpDialogSnapshot& snapshot, bool connections) {
  std::erase_if(snapshot.servers, [&](const ShownServer& s) { return is_connection(s) != connections; });
  if (connections) snapshot.hidden_servers = snapshot.hidden_connections;
  // Groups come first, then names by byte value, so "Zed" sorts before "alpha". The sort is
  // stable: servers with the same group and name keep the order in which they arrived.
  std::stable_sort(snapshot.servers.begin(), snapshot.servers.end(), [](const ShownServer& a, const ShownServer& b) {
    const int ga = group_of(a), gb = group_of(b);
    if (ga != gb) return ga < gb;
    return a.name < b.name;  // std::string compares bytes as unsigned char
  });
}

// The prefix keeps these built-in servers apart from a user server of the same name: a built-in
// computer-use becomes "builtin/computer-use", the user's stays "computer-use". Requests carry the
// same key, so whoever handles them must understand this form.
std::string dialog_key(const ShownServer& s) {
  if (std::holds_alternative<source::Builtin>(s.source) &&
      (s.name == "pelko" || s.name == "chrome" || s.name == "computer-use"))
    return "builtin/" + s.name;
  return s.name;
}

// The pointer leads into the snapshot's vector and is valid only until that snapshot is replaced.
// If two servers share a key, the first one is found.
const ShownServer* find_server(const McpDialogSnapshot& snapshot, std::string_view key) {
  for (const auto& s : snapshot.servers)
    if (dialog_key(s) == key) return &s;
  return nullptr;
}

Line field_line(std::string_view label, std::string_view value) {
  return Line({Span{.text = pad(label, 12), .style = kDim}, Span{.text = std::string(value), .style = {}}});
}

// Drops rows outside the area, so callers may pass a computed row without checking it first.
void choice_line(Buffer& buffer, const Rect& area, uint16_t row, bool selected, std::string_view text) {
  if (row < area.y || row >= area.bottom()) return;
  style::menu_row(buffer, Rect{.x = area.x, .y = row, .width = area.width, .height = 1}, selected, text);
}

// ---- state ----

McpDialogState::McpDialogState(McpDialogSnapshot snapshot, bool connections) : connections_(connections) {
  // Filtering and sorting come before the move, since the list and its cursor work on the stored
  // order.
  prepare_snapshot(snapshot, connections);
  snapshot_ = std::move(snapshot);
}

const ShownServer* McpDialogState::selected() const {
  return server_cursor_ < snapshot_.servers.size() ? &snapshot_.servers[server_cursor_] : nullptr;
}

// Opens the dialog directly on one server. A key that matches nothing leaves view and cursors as
// they were.
void McpDialogState::focus_server(std::string_view key) {
  for (size_t i = 0; i < snapshot_.servers.size(); ++i) {
    if (dialog_key(snapshot_.servers[i]) != key) continue;
    server_cursor_ = i;
    view_ = view::Detail{std::string(key)};
    action_cursor_ = 0;
    clamp_cursors();
    return;
  }
}

// Brings the cursors back into range after the snapshot or the view changed: with three servers, a
// cursor at 4 becomes 2. An empty list gives 0, which is still not a valid index, so users of a
// cursor check the size as well.
void McpDialogState::clamp_cursors() {
  const size_t n = snapshot_.servers.size();
  server_cursor_ = n == 0 ? 0 : std::min(server_cursor_, n - 1);
  auto clamp = [](size_t& cursor, size_t count) { cursor = count == 0 ? 0 : std::min(cursor, count - 1); };
  if (const auto* d = std::get_if<view::Detail>(&view_)) {
    // A server that has vanished counts as having no entries, which sends the cursor to 0.
    const auto* s = find_server(snapshot_, d->server);
    clamp(action_cursor_, s ? server_actions(*s).size() : 0);
  } else if (const auto* t = std::get_if<view::Tools>(&view_)) {
    const auto* s = find_server(snapshot_, t->server);
    clamp(tool_cursor_, s ? s->tools.size() : 0);
  }
}

// Replaces the snapshot while trying to keep the user's place. The server is found again by key
// and the highlighted action by kind, because either one's index can change with the new data.
void McpDialogState::install(McpDialogSnapshot snapshot, std::optional<std::string> focus) {
  std::optional<McpServerAction> action;
  const ShownServer* detail_server = nullptr;
  if (const auto* d = std::get_if<view::Detail>(&view_)) {
    if ((detail_server = find_server(snapshot_, d->server))) {
      auto actions = server_actions(*detail_server);
      // Copied as a value before the swap below, since detail_server points into the old snapshot
      // and must not be used after it.
      if (action_cursor_ < actions.size()) action = actions[action_cursor_];
    }
  }
  prepare_snapshot(snapshot, connections_);
  snapshot_ = std::move(snapshot);
  if (focus) {
    // If the focused server is gone, the cursor keeps its old index and the clamp at the end pulls
    // it into range.
    for (size_t i = 0; i < snapshot_.servers.size(); ++i)
      if (dialog_key(snapshot_.servers[i]) == *focus) server_cursor_ = i;
  }
  // For a user server without OAuth, Reconnect is at index 0 while there are no tools and at 1
  // once View tools appears. Searching by kind keeps Reconnect highlighted; an action no longer
  // offered leaves the index to the clamp.
  if (const auto* d = std::get_if<view::Detail>(&view_); d && action) {
    if (const auto* s = find_server(snapshot_, d->server)) {
      auto actions = server_actions(*s);
      if (auto it = std::find(actions.begin(), actions.end(), *action); it != actions.end())
        action_cursor_ = static_cast<size_t>(it - actions.begin());
    }
  }
  clamp_cursors();
}

void McpDialogState::refresh(McpDialogSnapshot snapshot) {
  // An unchanged version is skipped before any work. finish_action calls install directly, so a
  // result delivered there is taken even if its version is the same.
  if (snapshot.version == snapshot_.version) return;
  std::optional<std::string> focus;
  // The key is copied out now because the server it comes from disappears when install replaces
  // the snapshot.
  if (const auto* s = selected()) focus = dialog_key(*s);
  install(std::move(snapshot), std::move(focus));
}

// Changes the text of the action in progress. Updates that arrive after it has finished, or after
// the user has left that view, are ignored.
void McpDialogState::update_action(const McpDialogActionUpdate& update) {
  auto* a = std::get_if<view::Action>(&view_);
  if (!a || a->done) return;
  if (const auto* open = std::get_if<slash::mcp_view::action_update::OpenUrl>(&update)) {
    a->message = "Open " + open->url +
                 "\nSign in with the same Velmora account.\nReturn here and press r to refresh after making changes.";
    // Kept so that finish_action shows these instructions again on success in place of a bare
    // "Done", which would take the address off the screen.
    a->final_message = a->message;
    return;
  }
  // Anything that is not OpenUrl has to be a DeviceCode here, as std::get throws on another
  // alternative. A further kind of update needs its own branch above.
  const auto& code = std::get<slash::mcp_view::action_update::DeviceCode>(update);
  if (code.complete_url)
    a->message = "Open this URL in a browser:\n  " + *code.complete_url + "\n\nOr open:\n  " + code.verification_url +
                 "\nand enter code:\n  " + code.user_code + "\n\nWaiting for approval...";
  else
    a->message = "Open this URL in a browser:\n  " + code.verification_url + "\nand enter code:\n  " + code.user_code +
                 "\n\nWaiting for approval...";
  // Clears text saved by an earlier OpenUrl, so success after a device code ends with "Done" and
  // not with outdated instructions.
  a->final_message.reset();
}

// Ends an action. On success the new snapshot is installed whichever view is open; on failure the
// old one stays and the error becomes the message.
void McpDialogState::finish_action(std::expected<McpDialogSnapshot, std::string> result) {
  if (result) {
    std::optional<std::string> focus;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, view::List>) {
            if (const auto* s = selected()) focus = dialog_key(*s);
          } else {
            // The key is empty after refresh_all. Focus then stays unset and the list cursor keeps
            // its index, subject to clamping.
            if (!v.server.empty()) focus = v.server;
          }
        },
        view_);
    // Moving the snapshot out does not change the expected itself: it still counts as holding a
    // value, so the test of result further down remains correct.
    install(std::move(*result), std::move(focus));
  }
  auto* a = std::get_if<view::Action>(&view_);
  // The user may have left during authentication. The new snapshot has been taken in by then, but
  // there is no action view left to mark as done.
  if (!a) return;
  a->done = true;
  a->message = result ? a->final_message.value_or("Done") : result.error();
}

// Switches to the progress view and hands the request to the caller; the view stays unfinished
// until finish_action is called. The strings are taken by value because assigning view_ destroys
// the old view they may have come from.
McpDialogOutcome McpDialogState::start_action(std::string key, std::string title, std::string_view message,
                                              McpDialogRequest request, bool authenticating) {
  // Has to run before the key is moved into the view below, or the message would be filled from a
  // moved-from string.
  std::string text = fill(message, key);
  view_ = view::Action{.server = std::move(key),
                       .title = std::move(title),
                       .message = std::move(text),
                       .final_message = std::nullopt,
                       .authenticating = authenticating,
                       .done = false};
  return outcome::Run{std::move(request)};
}

// The empty key stands for no particular server. When the refresh is done, leaving the view looks
// that key up and, finding no server, returns to the list.
McpDialogOutcome McpDialogState::refresh_all() {
  return start_action("", "Refreshing", "Refreshing MCP services...", request::Reconnect{""}, false);
}

// Goes to the list if the server no longer exists. Callers pass a temporary copy of the key, as
// the string inside view_ does not outlive the assignment.
void McpDialogState::back_to_detail(const std::string& key) {
  if (find_server(snapshot_, key)) view_ = view::Detail{key};
  else view_ = view::List{};
  clamp_cursors();
}

void McpDialogState::move(int delta) {
  size_t* cursor = nullptr;
  size_t count = 0;
  if (std::holds_alternative<view::List>(view_)) {
    cursor = &server_cursor_;
    count = snapshot_.servers.size();
  } else if (const auto* d = std::get_if<view::Detail>(&view_)) {
    cursor = &action_cursor_;
    if (const auto* s = find_server(snapshot_, d->server)) count = server_actions(*s).size();
  } else if (const auto* t = std::get_if<view::Tools>(&view_)) {
    cursor = &tool_cursor_;
    if (const auto* s = find_server(snapshot_, t->server)) count = s->tools.size();
  } else {
    return;
  }
  // The cursor stops at both ends and does not wrap round. With no entries, moving down does
  // nothing, which also avoids the underflow in count - 1.
  if (delta < 0) *cursor = *cursor == 0 ? 0 : *cursor - 1;
  else if (count != 0) *cursor = std::min(*cursor + 1, count - 1);
}

McpDialogOutcome McpDialogState::enter() {
  using A = McpServerAction;
  if (std::holds_alternative<view::List>(view_)) {
    if (const auto* s = selected()) {
      view_ = view::Detail{dialog_key(*s)};
      action_cursor_ = 0;
    }
    return outcome::Nothing{};
  }
  if (const auto* d = std::get_if<view::Detail>(&view_)) {
    const auto* s = find_server(snapshot_, d->server);
    // A new snapshot may have removed the server while its detail view was open; Enter then
    // returns to the list and sends no request.
    if (!s) {
      view_ = view::List{};
      clamp_cursors();
      return outcome::Nothing{};
    }
    const auto actions = server_actions(*s);
    // Covers a server without actions, where the cursor is 0 but there is nothing at that index.
    if (action_cursor_ >= actions.size()) return outcome::Nothing{};
    // A copy is needed because d points into view_, which the cases below replace.
    std::string key = d->server;
    switch (actions[action_cursor_]) {
      case A::ManageAccount:
        return start_action(key, "Manage account", "Opening account management...", request::ManageAccount{key}, false);
      case A::ViewTools:
        view_ = view::Tools{key};
        tool_cursor_ = 0;
        return outcome::Nothing{};
      case A::Authenticate:
        return start_action(key, "Authenticating", "Authenticating with {}...", request::Authenticate{key}, true);
      case A::ClearAuthentication:
        return start_action(key, "Clearing authentication", "Clearing authentication for {}...",
                            request::ClearAuthentication{key}, false);
      case A::Reconnect:
        return start_action(key, "Reconnecting", "Reconnecting {}...", request::Reconnect{key}, false);
      case A::Disable:
        return start_action(key, "Disabling server", "Disabling {}...", request::SetEnabled{key, false}, false);
      case A::Enable:
        return start_action(key, "Enabling server", "Enabling {}...", request::SetEnabled{key, true}, false);
    }
    return outcome::Nothing{};
  }
  if (const auto* t = std::get_if<view::Tools>(&view_)) {
    const auto* s = find_server(snapshot_, t->server);
    // The new Tool is fully built from t before the assignment destroys the Tools view that t
    // points to.
    if (s && tool_cursor_ < s->tools.size()) view_ = view::Tool{t->server, s->tools[tool_cursor_].name};
    return outcome::Nothing{};
  }
  if (const auto* t = std::get_if<view::Tool>(&view_)) {
    // Enter has nothing further to open here, so it goes back. tool_cursor_ was not touched on the
    // way in, and the same tool is highlighted again unless the list has become shorter.
    view_ = view::Tools{t->server};
    clamp_cursors();
    return outcome::Nothing{};
  }
  const auto& a = std::get<view::Action>(view_);
  // Enter has no effect while an action is still running.
  if (a.done) back_to_detail(std::string(a.server));
  return outcome::Nothing{};
}

McpDialogOutcome McpDialogState::back() {
  if (std::holds_alternative<view::List>(view_)) return outcome::Close{};
  if (std::holds_alternative<view::Detail>(view_)) {
    // server_cursor_ is left alone, so the list reopens on the server the user came from.
    view_ = view::List{};
    return outcome::Nothing{};
  }
  if (const auto* t = std::get_if<view::Tools>(&view_)) {
    back_to_detail(std::string(t->server));
    return outcome::Nothing{};
  }
  if (const auto* t = std::get_if<view::Tool>(&view_)) {
    view_ = view::Tools{t->server};
    clamp_cursors();
    return outcome::Nothing{};
  }
  const auto& a = std::get<view::Action>(view_);
  if (a.done) {
    back_to_detail(std::string(a.server));
    return outcome::Nothing{};
  }
  // Authentication is the one running action that can be left, since it may wait on the user for a
  // long time. The separate outcome tells the caller that the user has walked away from it.
  if (a.authenticating) {
    back_to_detail(std::string(a.server));
    return outcome::LeftAuthentication{};
  }
  // Other running actions hold the dialog until finish_action marks them done.
  return outcome::Nothing{};
}

McpDialogOutcome McpDialogState::handle_key(const Key& key) {
  const auto* action = std::get_if<view::Action>(&view_);
  // True when nothing is running, or when what runs is an authentication. Ctrl+C and r depend on
  // this, so a reconnect in progress can be neither closed nor restarted.
  const bool settled = !action || action->done || action->authenticating;
  // Unlike Esc, which steps back one view, Ctrl+C closes the dialog from any view once it is
  // settled.
  if (is_char(key, U'c') && (key.modifiers & mods::kCtrl))
    return settled ? McpDialogOutcome{outcome::Close{}} : outcome::Nothing{};
  if (key.code == KeyCode::Up || is_char(key, U'k')) {
    move(-1);
    return outcome::Nothing{};
  }
  if (key.code == KeyCode::Down || is_char(key, U'j')) {
    move(+1);
    return outcome::Nothing{};
  }
  if (key.code == KeyCode::Enter || key.code == KeyCode::Right) return enter();
  if (key.code == KeyCode::Esc || key.code == KeyCode::Left) return back();
  if (is_char(key, U'r')) return settled ? refresh_all() : outcome::Nothing{};
  return outcome::Nothing{};
}

// ---- drawing ----

void McpDialogState::render(const Rect& area, Buffer& buffer) const {
  if (area.empty()) return;
  const std::string title = connections_ ? "Plugin connections" : "Manage MCP servers";
  // Draws the frame and returns the space inside it; the views draw in that rectangle and may find
  // it empty on a tiny terminal.
  const Rect inner = style::menu_dialog_block({Span{.text = " " + title + " ", .style = {}}}).render(buffer, area);
  if (inner.empty()) return;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, view::List>) render_list(inner, buffer);
        else if constexpr (std::is_same_v<V, view::Detail>) render_detail(inner, buffer, v.server);
        else if constexpr (std::is_same_v<V, view::Tools>) render_tools(inner, buffer, v.server);
        else if constexpr (std::is_same_v<V, view::Tool>) render_tool(inner, buffer, v);
        else render_action(inner, buffer, v);
      },
      view_);
}

namespace {

// Needs two rows, because with one the footer would land on the row that holds the title or
// header.
void footer(Buffer& buffer, const Rect& inner, std::string_view text) {
  if (inner.height < 2) return;
  render_line_at(buffer, inner, static_cast<uint16_t>(inner.bottom() - 1),
                 Line({Span{.text = std::string(text), .style = kDim}}));
}

void dim_line(Buffer& buffer, const Rect& inner, uint16_t row, std::string_view text) {
  render_line_at(buffer, inner, row, Line({Span{.text = std::string(text), .style = kDim}}));
}

}  // namespace

void McpDialogState::render_list(const Rect& inner, Buffer& buffer) const {
  std::string header;
  switch (snapshot_.status.kind) {
    using K = server_session::tools::McpDialogStatusKind;
    case K::Discovering:
      header = "Discovering MCP servers";
      break;
    case K::Failed:
      header = snapshot_.status.message;
      break;
    case K::Unsupported:
      header = "The Dovek server reported its MCP servers in a form this terminal cannot show";
      break;
    case K::Loaded: {
      const size_t n = snapshot_.servers.size();
      // The total includes servers that cannot be drawn: five shown and two hidden give "7 servers
      // (2 this terminal cannot show)".
      if (snapshot_.hidden_servers != 0)
        header = std::to_string(n + snapshot_.hidden_servers) + " servers (" +
                 std::to_string(snapshot_.hidden_servers) + " this terminal cannot show)";
      else header = std::to_string(n) + (connections_ ? " connections" : " servers");
      break;
    }
  }
  dim_line(buffer, inner, inner.y, header);
  if (snapshot_.servers.empty()) {
    if (inner.height >= 2)
      dim_line(buffer, inner, row_at(inner, 1), connections_ ? "No account connections" : "No MCP servers configured");
    footer(buffer, inner, "r refresh | esc close");
    return;
  }
  // Rows: group headers and servers; the cursor counts servers only.
  struct Row {
    std::string text;
    std::optional<size_t> server;
  };
  std::vector<Row> rows;
  size_t selected_row = 0;
  static constexpr std::string_view kGroups[] = {"User MCPs", "Built-in MCPs", "Velmora services"};
  int group = -1;
  for (size_t i = 0; i < snapshot_.servers.size(); ++i) {
    const auto& s = snapshot_.servers[i];
    // Servers arrive sorted by group, so a change of group marks the start of a new one and a
    // header is added once per group present.
    if (group_of(s) != group) {
      group = group_of(s);
      rows.push_back(Row{std::string(kGroups[group]), std::nullopt});
    }
    // Recorded before the row is added, so it is that row's own index, headers included. With two
    // user servers and one built-in, cursor 2 is row 4.
    if (i == server_cursor_) selected_row = rows.size();
    rows.push_back(Row{server_row(s), i});
  }
  // One row goes to the header and one to the footer. The subtraction is guarded, since an
  // unsigned result would wrap to a huge number for smaller heights.
  const size_t visible = inner.height > 2 ? inner.height - 2u : 0;
  if (visible != 0) {
    // Scrolls just far enough to make the selection the last visible row: with selected_row 4 and
    // three visible rows, first is 2 and rows 2 to 4 are drawn.
    const size_t first = selected_row >= visible - 1 ? selected_row - (visible - 1) : 0;
    // The selected row is the window's last: starting one row earlier at a group's header would
    // push it out, so the window never steps back.
    for (size_t k = 0; k < visible && first + k < rows.size(); ++k) {
      const auto& r = rows[first + k];
      const uint16_t y = row_at(inner, 1 + k);
      if (r.server) choice_line(buffer, inner, y, *r.server == server_cursor_, r.text);
      else dim_line(buffer, inner, y, r.text);
    }
  }
  footer(buffer, inner, "up/down navigate | enter details | r refresh | esc close");
}

void McpDialogState::render_detail(const Rect& inner, Buffer& buffer, const std::string& key) const {
  const auto* s = find_server(snapshot_, key);
  if (!s) {
    dim_line(buffer, inner, inner.y, "Server no longer exists");
    footer(buffer, inner, "esc back");
    return;
  }
  const bool cu = is_computer_use(*s);
  std::vector<Span> head{Span{.text = display_name(*s), .style = kBold}, Span{.text = "  ", .style = {}}};
  if (cu) {
    head.push_back(Span{.text = computer_use_status(*s), .style = {}});
  } else {
    Color colour = Named::Green;
    std::string word = "connected";
    if (s->status == ServerStatus::LoginRequired) word = "login required", colour = Named::Yellow;
    if (s->status == ServerStatus::StartupFailed) word = "failed", colour = Named::Red;
    if (s->status == ServerStatus::Disabled) word = "disabled", colour = Named::DarkGray;
    head.push_back(Span{.text = word, .style = Style{.fg = colour}});
  }
  std::vector<Line> lines{Line(std::move(head))};
  std::string src;
  if (std::holds_alternative<source::UserConfig>(s->source)) src = "user config";
  if (const auto* b = std::get_if<source::Builtin>(&s->source)) src = "built-in " + b->name;
  if (const auto* c = std::get_if<source::Connection>(&s->source)) {
    src = "Velmora account";
    if (!c->plugins.empty()) {
      src += " \u00b7 plugins: ";
      for (size_t i = 0; i < c->plugins.size(); ++i) src += (i ? ", " : "") + c->plugins[i];
    }
  }
  lines.push_back(field_line("Source", src));
  // A connection gets a fixed sentence in place of its own error text, while other servers show
  // the error they reported.
  if (s->status == ServerStatus::StartupFailed)
    lines.push_back(field_line(
        "Reason", is_connection(*s) ? "Service unavailable. Retry or manage your account." : s->error.value_or("")));
  // For computer use the transport, auth and config fields are left out; it lists its tool names
  // when connected, and what controls the setting.
  if (!cu) {
    std::string tr;
    if (const auto* h = std::get_if<transport::Http>(&s->transport)) tr = h->url.value_or("(no address)");
    if (const auto* io = std::get_if<transport::Stdio>(&s->transport)) {
      tr = io->command;
      if (io->arg_count == 1) tr += " (1 argument)";
      else if (io->arg_count > 1) tr += " (" + std::to_string(io->arg_count) + " arguments)";
    }
    lines.push_back(field_line("Transport", tr));
    std::string auth;
    switch (s->auth) {
      case ServerAuth::OAuthMissing:
        auth = "OAuth credential missing";
        break;
      case ServerAuth::OAuthStored:
        auth = "OAuth credential stored";
        break;
      case ServerAuth::NoAuth:
        auth = "no auth";
        break;
      case ServerAuth::StaticHeaders:
        auth = "static token/headers";
        break;
    }
    // A connection signs in through the account, so the OAuth wording worked out above is not used
    // for it.
    lines.push_back(field_line("Auth", is_connection(*s) ? "Velmora account" : auth));
    lines.push_back(field_line("Capability", s->capability));
    lines.push_back(field_line("Tools", s->tools_truncated ? std::to_string(s->tool_count) + " (too many to list here)"
                                                           : std::to_string(s->tool_count)));
    std::string config;
    if (const auto* u = std::get_if<source::UserConfig>(&s->source))
      config = u->path.value_or("~/.velmora/config.toml");
    if (const auto* b = std::get_if<source::Builtin>(&s->source)) config = "provider:" + b->name;
    if (is_connection(*s)) config = "Manage account in your browser";
    lines.push_back(field_line("Config", config));
  } else {
    if (s->status == ServerStatus::Connected && !s->tools.empty()) {
      std::string names;
      for (size_t i = 0; i < s->tools.size(); ++i) names += (i ? ", " : "") + s->tools[i].name;
      lines.push_back(field_line("Tools", names));
    }
    lines.push_back(field_line("Setting", s->managed ? "Managed by Velmora Desktop" : "computer_enabled"));
  }
  for (size_t i = 0; i < lines.size(); ++i) render_line_at(buffer, inner, row_at(inner, i), lines[i]);
  const auto actions = server_actions(*s);
  // Leaves one blank row after the fields. With seven field lines, actions start at row 8; in a
  // height of 12 the footer has row 11, so up to three actions are drawn.
  const size_t first = lines.size() + 1;
  const size_t footer_row = inner.height >= 2 ? inner.height - 1u : inner.height;
  for (size_t i = 0; i < actions.size() && first + i < footer_row; ++i)
    choice_line(buffer, inner, row_at(inner, first + i), i == action_cursor_, action_label(actions[i], *s));
  footer(buffer, inner, actions.empty() ? "esc back" : "up/down actions | enter select | esc back");
}

void McpDialogState::render_tools(const Rect& inner, Buffer& buffer, const std::string& key) const {
  const auto* s = find_server(snapshot_, key);
  if (!s) {
    dim_line(buffer, inner, inner.y, "Server no longer exists");
    footer(buffer, inner, "esc back");
    return;
  }
  render_line_at(buffer, inner, inner.y, Line({Span{.text = "Tools for " + display_name(*s), .style = kBold}}));
  if (s->tools.empty()) {
    if (inner.height >= 2) dim_line(buffer, inner, row_at(inner, 1), "No tools available");
  } else {
    // Title, footer and one blank row above the footer take three rows; the rest is for tools.
    const size_t visible = inner.height > 3 ? inner.height - 3u : 0;
    // Keeps the cursor in view: with five visible rows and the cursor at 6, first is 2 and tools 2
    // to 6 are drawn, the selected one last.
    const size_t first = visible != 0 && tool_cursor_ >= visible ? tool_cursor_ - (visible - 1) : 0;
    for (size_t k = 0; k < visible && first + k < s->tools.size(); ++k) {
      const auto& tool = s->tools[first + k];
      std::string text = tool.name;
      const auto labels = slash::mcp_view::annotation_labels(tool);
      if (!labels.empty()) {
        text += "  [";
        for (size_t i = 0; i < labels.size(); ++i) text += (i ? ", " : "") + labels[i];
        text += "]";
      }
      choice_line(buffer, inner, row_at(inner, 1 + k), first + k == tool_cursor_, text);
    }
  }
  footer(buffer, inner, "up/down navigate | enter details | esc back");
}

void McpDialogState::render_tool(const Rect& inner, Buffer& buffer, const view::Tool& v) const {
  const auto* s = find_server(snapshot_, v.server);
  if (s) {
    // Found by name and not by index, since a new snapshot may have reordered or removed tools
    // while this view was open.
    const auto it = std::find_if(s->tools.begin(), s->tools.end(), [&](const auto& t) { return t.name == v.tool; });
    if (it == s->tools.end()) {
      dim_line(buffer, inner, inner.y, "Tool no longer exists");
    } else {
      std::vector<Line> lines{Line({Span{.text = it->name, .style = kBold}})};
      lines.push_back(field_line("Full name", it->full_name));
      const auto labels = slash::mcp_view::annotation_labels(*it);
      if (!labels.empty()) {
        std::string joined;
        for (size_t i = 0; i < labels.size(); ++i) joined += (i ? ", " : "") + labels[i];
        lines.push_back(field_line("Safety", joined));
      }
      lines.push_back(field_line("Description", it->description));
      lines.emplace_back();
      lines.push_back(Line({Span{.text = "Parameters", .style = kBold}}));
      if (it->parameters.empty()) {
        lines.push_back(Line({Span{.text = "  none", .style = kDim}}));
      } else {
        // Seven rows are set aside: name, full name, safety, description, a blank, the Parameters
        // heading and the footer. A height of 20 leaves room for 13 parameters, and further ones
        // are not drawn.
        const size_t fit = inner.height > 7 ? inner.height - 7u : 0;
        for (size_t i = 0; i < it->parameters.size() && i < fit; ++i) {
          const auto& p = it->parameters[i];
          std::string text = "  " + p.name + ": " + p.type + " (" + (p.required ? "required" : "optional") + ")";
          if (!p.description.empty()) text += " - " + p.description;
          lines.push_back(Line::raw(text));
        }
      }
      const size_t footer_row = inner.height >= 2 ? inner.height - 1u : inner.height;
      // Stops short of the last row so that the footer does not overwrite a field or parameter.
      for (size_t i = 0; i < lines.size() && i < footer_row; ++i)
        render_line_at(buffer, inner, row_at(inner, i), lines[i]);
    }
  }
  footer(buffer, inner, "esc back");
}

void McpDialogState::render_action(const Rect& inner, Buffer& buffer, const view::Action& v) const {
  render_line_at(buffer, inner, inner.y, Line({Span{.text = v.title, .style = kBold}}));
  // Wrapped again at every draw, so the message follows a change of terminal width and updates
  // made by update_action.
  const auto lines = wrapped_message(v.message, inner.width);
  const size_t footer_row = inner.height >= 2 ? inner.height - 1u : inner.height;
  // Row 0 holds the title, so message line i goes to row 1 + i; lines that would reach the footer
  // are left out.
  for (size_t i = 0; i < lines.size() && 1 + i < footer_row; ++i)
    render_line_at(buffer, inner, row_at(inner, 1 + i), Line::raw(lines[i]));
  // Cancelling is offered only for authentication, matching back(), which ignores Esc during other
  // running actions.
  footer(buffer, inner, v.done ? "enter or esc back" : v.authenticating ? "working | esc cancel" : "working");
}

}  // namespace dovek_tui::mcp_dialog
