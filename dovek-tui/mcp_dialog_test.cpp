/*
 * Checks the MCP dialog from outside, through its free functions, the outcomes that key presses
 * return and the rows it draws. Small builders make servers and wrap them in a versioned snapshot,
 * a McpDialogState takes that snapshot, and key presses then move it between views. Where an
 * operation starts, the test plays the host: it compares the returned request, then feeds progress
 * and a result back by hand. Steps within a test build on one another, since cursors, view and
 * snapshot version carry over, so inserting or removing a key press shifts what later lines see.
 * Expected screens include the border, which takes two rows and two columns of the drawn size.
 */
#include "dovek-tui/mcp_dialog.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::mcp_dialog_test {
namespace {

using namespace dovek_tui::mcp_dialog;
namespace mv = dovek_tui::slash::mcp_view;
namespace buffer = dovek_tui::custom_terminal::buffer;
using dovek_tui::custom_terminal::input::KeyCode;
using dovek_tui::overlay_testing::ch;
using dovek_tui::overlay_testing::key;
using dovek_tui::overlay_testing::rows_of;
using dovek_tui::server_session::tools::McpDialogStatusKind;
using V = std::vector<std::string>;
constexpr uint8_t kCtrl = dovek_tui::custom_terminal::input::mods::kCtrl;

// Base fixture that the other two server builders start from. The generated tools are named t0, t1
// and so on, so the count and the list agree unless a test overwrites one of them. With the
// defaults the offered actions are just Reconnect and Disable, which decides what the first Enter
// in a detail view does.
ShownServer user(std::string name, mv::ServerStatus status = mv::ServerStatus::Connected,
                 mv::ServerAuth auth = mv::ServerAuth::NoAuth, uint32_t tools = 0) {
  ShownServer s;
  s.name = std::move(name);
  s.source = mv::source::UserConfig{};
  s.status = status;
  s.auth = auth;
  s.capability = "generic";
  s.tool_count = tools;
  for (uint32_t i = 0; i < tools; ++i) s.tools.push_back(mv::Tool{.name = "t" + std::to_string(i)});
  s.transport = mv::transport::Stdio{"npx", 2};
  return s;
}
// The name is copied into the base fixture rather than moved, because it is needed again for the
// source; moving it would leave the source's name unspecified. The source is what makes a server
// built in, not its name.
ShownServer builtin(std::string name, mv::ServerStatus status = mv::ServerStatus::Connected, bool managed = false) {
  ShownServer s = user(name, status);
  s.source = mv::source::Builtin{name};
  s.managed = managed;
  return s;
}
// Replaces both source and transport, since the detail view draws each of them. The two plugin
// names come back in the expected text "plugins: a, b".
ShownServer connection(std::string name, std::string display, mv::ServerStatus status = mv::ServerStatus::Connected,
                       uint32_t tools = 0) {
  ShownServer s = user(std::move(name), status, mv::ServerAuth::NoAuth, tools);
  s.source = mv::source::Connection{"id", std::move(display), {"a", "b"}};
  s.transport = mv::transport::Http{"https://svc.example/mcp"};
  return s;
}

// The version matters to any test that calls refresh: a snapshot with the version already held is
// dropped, so follow-up snapshots pass 2, 3 and so on. The Loaded kind makes the header show the
// server count instead of a status text.
McpDialogSnapshot snap(std::vector<ShownServer> servers, uint64_t version = 1) {
  McpDialogSnapshot s;
  s.servers = std::move(servers);
  s.status.kind = McpDialogStatusKind::Loaded;
  s.version = version;
  return s;
}

// Draws into a new buffer each time, so nothing from an earlier, larger or different view can
// remain in the cells. A height of 5 leaves three inner rows.
V draw(const McpDialogState& d, uint16_t width, uint16_t height) {
  buffer::Buffer b(buffer::Rect{.x = 0, .y = 0, .width = width, .height = height});
  d.render(b.area(), b);
  return rows_of(b);
}

// Labels are asked for with the server as well as the action, because the wording can depend on
// its state, as with "Authenticate" and "Re-authenticate".
std::vector<std::string> labels(const ShownServer& s) {
  std::vector<std::string> out;
  for (auto a : server_actions(s)) out.emplace_back(action_label(a, s));
  return out;
}

// Pins both which actions appear and their order, since the action cursor is an index into this
// list. View tools needs at least one tool, so the rows without tools lack it. A disabled server
// offers Enable but neither Reconnect nor authentication. A login-required user server loses
// Reconnect, while a connection in the same state keeps it. The managed computer-use server offers
// nothing at all.
TEST(McpServerActions, Table) {
  using S = mv::ServerStatus;
  using A = mv::ServerAuth;
  struct Case {
    ShownServer server;
    V labels;
  } cases[] = {
      {user("u", S::Disabled, A::OAuthStored, 2), {"View tools", "Enable"}},
      {user("u", S::Connected, A::OAuthStored, 1),
       {"View tools", "Re-authenticate", "Clear authentication", "Reconnect", "Disable"}},
      {user("u", S::Connected, A::OAuthMissing), {"Authenticate", "Reconnect", "Disable"}},
      {user("u", S::LoginRequired, A::OAuthMissing), {"Authenticate", "Disable"}},
      {user("u", S::Connected, A::StaticHeaders), {"Reconnect", "Disable"}},
      {builtin("computer-use", S::Connected, true), {}},
      {builtin("computer-use", S::Disabled), {"Enable"}},
      {builtin("computer-use", S::StartupFailed), {"Disable"}},
      {connection("c", "C", S::LoginRequired, 3), {"View tools", "Connect account", "Reconnect"}},
      {connection("c", "C", S::Connected), {"Manage account", "Reconnect"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(c.server), c.labels) << c.server.name;
}

TEST(McpSnapshot, PreparedForEachMode) {
  auto s = snap({connection("zc", ""), builtin("chrome"), user("b"), user("B"), user("a")});
  s.hidden_servers = 3;
  s.hidden_connections = 5;
  // prepare_snapshot edits its argument in place and removes the servers of the other kind, so
  // each mode needs its own copy of the mixed list.
  auto servers = s;
  prepare_snapshot(servers, false);
  V names;
  for (const auto& x : servers.servers) names.push_back(x.name);
  // User servers come before built-in ones, and within a group the order is by byte: "B" (0x42)
  // sorts before "a" (0x61). A case-insensitive sort would put "a" first.
  EXPECT_EQ(names, (V{"B", "a", "b", "chrome"}));
  EXPECT_EQ(servers.hidden_servers, 3u);
  prepare_snapshot(s, true);
  ASSERT_EQ(s.servers.size(), 1u);
  // In connections mode the hidden count becomes that of the connections, 5 instead of 3, so the
  // header code can read one field in both modes.
  EXPECT_EQ(s.hidden_servers, 5u);
}

// Covers the three ways a name can resolve: a prefixed built-in, a user server sharing a
// built-in's name, and a built-in source outside the prefixed set. The prefix keeps a user server
// and a built-in of the same name apart.
TEST(McpDialogKey, BuiltinsOnlyByPrefixedKey) {
  auto s = snap({builtin("chrome"), user("pelko"), builtin("other")});
  EXPECT_EQ(dialog_key(s.servers[0]), "builtin/chrome");
  EXPECT_EQ(find_server(s, "chrome"), nullptr);
  EXPECT_EQ(find_server(s, "builtin/chrome"), &s.servers[0]);
  EXPECT_EQ(find_server(s, "pelko"), &s.servers[1]);  // a user server of that name is not built in
  // This one has a built-in source too, but its name is not among the three that get the prefix,
  // so its key is the plain name.
  EXPECT_EQ(find_server(s, "other"), &s.servers[2]);
}

TEST(McpDialog, EmptyListAndClose) {
  McpDialogState d(snap({}));
  EXPECT_EQ(d.handle_key(key(KeyCode::Down)), McpDialogOutcome{outcome::Nothing{}});
  // The cursor is unsigned, so moving within an empty list must leave it at 0; computing the last
  // index as count minus one would wrap around.
  EXPECT_EQ(d.server_cursor(), 0u);
  EXPECT_EQ(d.handle_key(key(KeyCode::Enter)), McpDialogOutcome{outcome::Nothing{}});
  EXPECT_EQ(d.view(), McpDialogView{view::List{}});
  EXPECT_EQ(draw(d, 40, 5), (V{"┌ Manage MCP servers ──────────────────┐", "│0 servers                             │",
                               "│No MCP servers configured             │", "│r refresh | esc close                 │",
                               "└──────────────────────────────────────┘"}));
  // The constructor filters by mode: a user server handed to a connections dialog disappears, and
  // the empty text for connections is drawn.
  McpDialogState c(snap({user("u")}), true);
  EXPECT_EQ(draw(c, 30, 5)[2], "│No account connections      │");
  EXPECT_EQ(d.handle_key(key(KeyCode::Esc)), McpDialogOutcome{outcome::Close{}});
  // The same dialog can be asked again because returning Close leaves it in the list view; acting
  // on the outcome is the host's part. Without the modifier, c does nothing.
  EXPECT_EQ(d.handle_key(ch(U'c', kCtrl)), McpDialogOutcome{outcome::Close{}});
  EXPECT_EQ(d.handle_key(ch(U'c')), McpDialogOutcome{outcome::Nothing{}});
}

// Follows one server from the list through a sign-in, then a refresh that takes its place, then a
// failure. It also shows that j works as Down and Right as Enter.
TEST(McpDialog, ActionsRunAndFinish) {
  McpDialogState d(snap({user("alpha", mv::ServerStatus::Connected, mv::ServerAuth::OAuthStored, 2)}));
  d.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(d.view(), McpDialogView{view::Detail{"alpha"}});
  d.handle_key(ch(U'j'));  // Re-authenticate
  auto out = d.handle_key(key(KeyCode::Right));
  EXPECT_EQ(out, McpDialogOutcome{outcome::Run{request::Authenticate{"alpha"}}});
  EXPECT_EQ(std::get<view::Action>(d.view()).message, "Authenticating with alpha...");
  // Progress rewrites the message of the running action without ending it, so the footer still
  // says working.
  d.update_action(mv::action_update::DeviceCode{"https://x/dev", "AB-12", std::nullopt});
  EXPECT_EQ(draw(d, 34, 12), (V{"┌ Manage MCP servers ────────────┐", "│Authenticating                  │",
                                "│Open this URL in a browser:     │", "│  https://x/dev                 │",
                                "│and enter code:                 │", "│  AB-12                         │",
                                "│                                │", "│Waiting for approval...         │",
                                "│                                │", "│                                │",
                                "│working | esc cancel            │", "└────────────────────────────────┘"}));
  // r while the sign-in waits replaces it by a refresh of everything.
  EXPECT_EQ(d.handle_key(ch(U'r')), McpDialogOutcome{outcome::Run{request::Reconnect{""}}});
  // This is a copy of the view's state, so it does not follow later changes and has to be fetched
  // again after finish_action.
  auto a = std::get<view::Action>(d.view());
  EXPECT_EQ(a.message, "Refreshing MCP services...");
  // This flag separates an operation that Esc may leave from one that must run to its end; the
  // three ignored keys below depend on it being cleared.
  EXPECT_FALSE(a.authenticating);
  // A running reconnect ignores Esc, Ctrl+C and r.
  EXPECT_EQ(d.handle_key(key(KeyCode::Esc)), McpDialogOutcome{outcome::Nothing{}});
  EXPECT_EQ(d.handle_key(ch(U'c', kCtrl)), McpDialogOutcome{outcome::Nothing{}});
  EXPECT_EQ(d.handle_key(ch(U'r')), McpDialogOutcome{outcome::Nothing{}});
  // A failure ends the action but does not leave the view: the error text replaces the progress
  // message and stays until a key is pressed.
  d.finish_action(std::unexpected(std::string("server said no")));
  a = std::get<view::Action>(d.view());
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.message, "server said no");
  d.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(d.view(), McpDialogView{view::List{}});  // the refresh had no server
}

TEST(McpDialog, LeavingAnAuthenticationAndOpenUrl) {
  McpDialogState d(snap({user("alpha", mv::ServerStatus::Connected, mv::ServerAuth::OAuthMissing)}));
  // Focusing opens the detail view directly, with the first action selected. This server has no
  // tools and a missing sign-in, so that action is Authenticate and a single Enter starts it.
  d.focus_server("alpha");
  EXPECT_EQ(d.handle_key(key(KeyCode::Enter)), McpDialogOutcome{outcome::Run{request::Authenticate{"alpha"}}});
  d.update_action(mv::action_update::OpenUrl{"https://acct"});
  EXPECT_EQ(d.handle_key(key(KeyCode::Esc)), McpDialogOutcome{outcome::LeftAuthentication{}});
  EXPECT_EQ(d.view(), McpDialogView{view::Detail{"alpha"}});
  // The higher version marks the result as newer than the snapshot held since construction.
  auto next = snap({user("alpha", mv::ServerStatus::Connected, mv::ServerAuth::OAuthStored)}, 2);
  d.finish_action(next);  // late result: only the list changes
  EXPECT_EQ(d.view(), McpDialogView{view::Detail{"alpha"}});
  EXPECT_EQ(d.snapshot().servers[0].auth, mv::ServerAuth::OAuthStored);
  // OpenUrl's text stays as the final message.
  d.handle_key(key(KeyCode::Enter));
  // The instructions are remembered as the final message. Without that, a successful finish would
  // replace them before the user had acted on them.
  d.update_action(mv::action_update::OpenUrl{"https://acct"});
  d.finish_action(snap({user("alpha")}, 3));
  EXPECT_EQ(std::get<view::Action>(d.view()).message,
            "Open https://acct\nSign in with the same Velmora account.\nReturn here and press r to refresh after "
            "making changes.");
  // Ctrl+C closes the dialog here because the action is done; during a running reconnect the same
  // key is ignored.
  EXPECT_EQ(d.handle_key(ch(U'c', kCtrl)), McpDialogOutcome{outcome::Close{}});
}

TEST(McpDialog, RefreshKeepsFocus) {
  McpDialogState d(snap({user("b", mv::ServerStatus::Connected, mv::ServerAuth::OAuthStored), user("c")}));
  d.focus_server("b");
  d.handle_key(key(KeyCode::Down));
  d.handle_key(key(KeyCode::Down));  // Reconnect
  // With a stored sign-in and no tools the actions are Re-authenticate, Clear authentication,
  // Reconnect, Disable, so two steps down reach index 2.
  ASSERT_EQ(d.action_cursor(), 2u);
  // Same version: dropped.
  d.refresh(snap({user("a"), user("b"), user("c")}, 1));
  EXPECT_EQ(d.snapshot().servers.size(), 2u);
  // The server moves down; its actions lose the authentication pair.
  d.refresh(snap({user("a"), user("b"), user("c")}, 2));
  // The selection follows the server's key, not its position: "b" moves from index 0 to 1 once "a"
  // sorts in front of it.
  EXPECT_EQ(d.server_cursor(), 1u);
  // The action cursor follows the action as well. Merely clamping index 2 to the two remaining
  // entries would give 1, which is Disable, and the next Enter would run something the user had
  // not chosen.
  EXPECT_EQ(d.action_cursor(), 0u);  // Reconnect is first now
  d.refresh(snap({user("a"), user("b", mv::ServerStatus::LoginRequired)}, 3));
  EXPECT_EQ(d.action_cursor(), 0u);  // only Disable
  // The server goes: the view stays, drawn as gone; Enter falls back to the list.
  d.refresh(snap({user("a")}, 4));
  // With "b" gone there is nothing to follow, so the cursor is clamped to the one server left.
  EXPECT_EQ(d.server_cursor(), 0u);
  EXPECT_EQ(draw(d, 30, 4)[1], "│Server no longer exists     │");
  d.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(d.view(), McpDialogView{view::List{}});
}

TEST(McpDialog, ToolsAndToolViews) {
  // Built with no generated tools, because the three below are written by hand to differ in their
  // safety flags, description and parameters.
  auto s = user("srv", mv::ServerStatus::Connected, mv::ServerAuth::NoAuth, 0);
  s.tool_count = 3;
  s.tools = {mv::Tool{.name = "read", .full_name = "srv__read", .description = "Reads", .read_only = true},
             mv::Tool{.name = "write",
                      .full_name = "srv__write",
                      .description = "Writes",
                      .parameters = {{"path", "string", "where", true}, {"mode", "integer", "", false}},
                      .destructive = true,
                      .open_world = true},
             mv::Tool{.name = "idle"}};
  McpDialogState d(snap({s}));
  d.focus_server("srv");
  d.handle_key(key(KeyCode::Enter));  // View tools
  // Two tool rows fit in five inner rows.
  EXPECT_EQ(draw(d, 44, 7),
            (V{"┌ Manage MCP servers ──────────────────────┐", "│Tools for srv                             │",
               "│→ read  [read-only]                       │", "│  write  [destructive, open-world]        │",
               "│                                          │", "│up/down navigate | enter details | esc bac│",
               "└──────────────────────────────────────────┘"}));
  // The cursor moves to the second tool, which is still inside the two-row window, so the first
  // drawn row stays and only the arrow moves.
  d.handle_key(key(KeyCode::Down));
  EXPECT_EQ(draw(d, 44, 7)[2], "│  read  [read-only]                       │");
  d.handle_key(key(KeyCode::Down));
  EXPECT_EQ(draw(d, 44, 7)[2], "│  write  [destructive, open-world]        │");  // scrolled: the cursor is last
  EXPECT_EQ(draw(d, 44, 7)[3], "│→ idle                                    │");
  d.handle_key(key(KeyCode::Down));
  // Down on the last tool stays there instead of wrapping to the first.
  EXPECT_EQ(d.tool_cursor(), 2u);
  d.handle_key(key(KeyCode::Up));
  d.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(d.view(), (McpDialogView{view::Tool{"srv", "write"}}));
  // All nine inner rows are in use, so no blank row separates the parameters from the footer. A
  // parameter with no description is drawn without the dash.
  EXPECT_EQ(draw(d, 60, 11), (V{"┌ Manage MCP servers ──────────────────────────────────────┐",
                                "│write                                                     │",
                                "│Full name   srv__write                                    │",
                                "│Safety      destructive, open-world                       │",
                                "│Description Writes                                        │",
                                "│                                                          │",
                                "│Parameters                                                │",
                                "│  path: string (required) - where                         │",
                                "│  mode: integer (optional)                                │",
                                "│esc back                                                  │",
                                "└──────────────────────────────────────────────────────────┘"}));
  // The new snapshot has one tool, t0, in place of the three. The open view still names "write",
  // so it is kept and drawn as gone instead of jumping elsewhere.
  d.refresh(snap({user("srv", mv::ServerStatus::Connected, mv::ServerAuth::NoAuth, 1)}, 2));
  EXPECT_EQ(draw(d, 30, 4)[1], "│Tool no longer exists       │");
  d.handle_key(key(KeyCode::Esc));
  EXPECT_EQ(d.view(), McpDialogView{view::Tools{"srv"}});
  // The cursor stood on index 1 and only one tool is left, so it has been clamped to 0.
  EXPECT_EQ(d.tool_cursor(), 0u);
  // Left does the same as Esc, going up one level at a time from tools to detail.
  d.handle_key(key(KeyCode::Left));
  EXPECT_EQ(d.view(), McpDialogView{view::Detail{"srv"}});
}

// Group headings take rows in the scrolled area but cannot be selected, so the window is counted
// in rows and the cursor in servers. Here there are six rows: heading, u1, u2, heading, chrome,
// computer-use.
TEST(McpDialog, ListGroupsAndScrolling) {
  McpDialogState d(snap({user("u1"), user("u2"), builtin("chrome", mv::ServerStatus::Disabled),
                         builtin("computer-use", mv::ServerStatus::Connected)}));
  // u2 is row 2 of the six. Nine screen rows leave five for the list after the borders, header and
  // footer, so the window starts at 0 and computer-use is cut off.
  d.handle_key(key(KeyCode::Down));
  EXPECT_EQ(
      draw(d, 50, 9),
      (V{"┌ Manage MCP servers ────────────────────────────┐", "│4 servers                                       │",
         "│User MCPs                                       │", "│  u1                 running    tools=0         │",
         "│→ u2                 running    tools=0         │", "│Built-in MCPs                                   │",
         "│  chrome             disabled   tools=0         │", "│up/down navigate | enter details | r refresh | e│",
         "└────────────────────────────────────────────────┘"}));
  // Four visible rows, the last server selected: it is the last one drawn.
  d.handle_key(key(KeyCode::Down));
  d.handle_key(key(KeyCode::Down));
  // The selection is row 5 and four rows are visible, so the window covers rows 2 to 5 and begins
  // at u2. The first list row is drawn at screen row 2, below the border and the header.
  auto rows = draw(d, 50, 8);
  EXPECT_EQ(rows[2], "│  u2                 running    tools=0         │");
  EXPECT_EQ(rows[5], "│→ computer-use       connected (0 tools)        │");
  // Three visible rows on chrome: the window ends at it.
  d.handle_key(key(KeyCode::Up));
  // chrome is row 4, so three visible rows cover 2 to 4: u2, the built-in heading, chrome.
  rows = draw(d, 50, 7);
  EXPECT_EQ(rows[2], "│  u2                 running    tools=0         │");
  // Two visible rows on u2: stepping back to "User MCPs" would hide the selection, so it stays.
  d.handle_key(key(KeyCode::Up));
  // u2 is row 2, so two visible rows cover 1 and 2. Starting at the heading, row 0, would end at
  // u1.
  rows = draw(d, 50, 6);
  EXPECT_EQ(rows[2], "│  u1                 running    tools=0         │");
  EXPECT_EQ(rows[3], "│→ u2                 running    tools=0         │");
  McpDialogState one(snap({user("u1")}));
  // A single inner row goes to the header; neither the list nor the footer is drawn.
  EXPECT_EQ(draw(one, 20, 3), (V{"┌ Manage MCP server┐", "│1 servers         │", "└──────────────────┘"}));
}

TEST(McpDialog, DetailFields) {
  auto s = user("fs", mv::ServerStatus::StartupFailed, mv::ServerAuth::NoAuth);
  s.transport = mv::transport::Stdio{"node", 3};
  s.error = "exit 1";
  McpDialogState d(snap({s}));
  d.focus_server("fs");
  // Eleven inner rows hold eight field rows, a blank, the footer and one action, so Disable does
  // not fit and only the selected Reconnect is seen.
  EXPECT_EQ(draw(d, 44, 13),
            (V{"┌ Manage MCP servers ──────────────────────┐", "│fs  failed                                │",
               "│Source      user config                   │", "│Reason      exit 1                        │",
               "│Transport   node (3 arguments)            │", "│Auth        no auth                       │",
               "│Capability  generic                       │", "│Tools       0                             │",
               "│Config      ~/.velmora/config.toml        │", "│                                          │",
               "│→ Reconnect                               │", "│up/down actions | enter select | esc back │",
               "└──────────────────────────────────────────┘"}));
  // The row is counted from the first line inside the border, so 0 is the title line. Rows shift
  // with the fields shown: a Reason takes row 2 and pushes Transport from 2 to 3.
  struct Case {
    ShownServer server;
    size_t row;
    std::string text;
  } cases[] = {
      {builtin("computer-use", mv::ServerStatus::Connected, true), 2, "Setting     Managed by Velmora Desktop"},
      {builtin("computer-use", mv::ServerStatus::Disabled), 2, "Setting     computer_enabled"},
      {builtin("computer-use", mv::ServerStatus::NotStarted), 0, "computer-use  not started"},
      {connection("c1", "Calendar", mv::ServerStatus::StartupFailed), 2,
       "Reason      Service unavailable. Retry or manage your account."},
      {connection("c1", "Calendar"), 1, "Source      Velmora account · plugins: a, b"},
      {connection("c1", ""), 0, "c1  connected"},
      {[] {
         auto u = user("one");
         u.transport = mv::transport::Stdio{"cmd", 1};
         return u;
       }(),
       2, "Transport   cmd (1 argument)"},
      {[] {
         // The tool list stays empty while the count is 900, so the text must come from the count
         // and the truncated flag, not from the size of the list.
         auto u = user("none");
         u.transport = mv::transport::Stdio{"cmd", 0};
         u.tools_truncated = true;
         u.tool_count = 900;
         return u;
       }(),
       5, "Tools       900 (too many to list here)"},
      {[] {
         auto u = user("h");
         u.transport = mv::transport::Http{};
         return u;
       }(),
       2, "Transport   (no address)"},
  };
  for (const auto& c : cases) {
    // The mode has to match the server's kind, or the constructor would filter the server out and
    // there would be no detail to draw.
    McpDialogState e(snap({c.server}), std::holds_alternative<mv::source::Connection>(c.server.source));
    // Built-in servers are found only under their prefixed key, so the plain name would not work
    // for the computer-use cases.
    e.focus_server(dialog_key(c.server));
    auto rows = draw(e, 80, 14);
    // The border character takes three bytes in UTF-8, and substr counts bytes, not columns.
    std::string row = rows[1 + c.row].substr(3);  // past "│"
    // Strips from the right, one byte for a space and three for the closing border, until the text
    // itself is reached. The min keeps the start offset from wrapping below zero when fewer than
    // three bytes remain.
    while (!row.empty() && (row.back() == ' ' || row.substr(row.size() - std::min<size_t>(3, row.size())) == "│"))
      row.erase(row.back() == ' ' ? row.size() - 1 : row.size() - 3);
    EXPECT_EQ(row, c.text) << c.server.name;
  }
  // Colours: the selected action in the accent colour, the failed status red.
  auto b = buffer::Buffer(buffer::Rect{.x = 0, .y = 0, .width = 44, .height = 13});
  d.render(b.area(), b);
  // Column 5 is where the status starts: the border, two letters of "fs" and two spaces come
  // before it. Row 10 below is the action row, after eight fields and a blank.
  EXPECT_EQ(b.at(5, 1).fg, buffer::Color{buffer::Named::Red});
  EXPECT_EQ(b.at(1, 10).fg, (buffer::Color{buffer::Rgb{101, 173, 219}}));
  EXPECT_EQ(b.at(0, 0).fg, (buffer::Color{buffer::Rgb{80, 80, 80}}));
}

// Names, errors and result texts come from outside the dialog, and a terminal acts on control
// bytes it receives. An escape sequence reaching a cell could retitle the window or erase the
// screen, so the drawn cells must hold none.
TEST(McpDialog, ServerTextPassesNoControls) {
  auto s = user("evil\x1b]0;title\x07", mv::ServerStatus::StartupFailed);
  s.error = "bad\x1b[2J\r\nnext";
  McpDialogState d(snap({s}));
  // Lookup uses the name exactly as received, control bytes included; only the drawn text may
  // differ from it.
  d.focus_server(s.name);
  d.handle_key(key(KeyCode::Enter));  // Reconnect
  d.finish_action(std::unexpected(std::string("oops\x1b[31m red")));
  for (auto* state : {&d}) {
    buffer::Buffer b(buffer::Rect{.x = 0, .y = 0, .width = 60, .height = 14});
    state->render(b.area(), b);
    // The bytes are read as unsigned char because the borders are multi-byte UTF-8: as signed
    // values those bytes would be negative and count as below 0x20.
    for (const auto& cell : b.content())
      for (unsigned char c : cell.symbol) EXPECT_FALSE(c < 0x20 || c == 0x7f) << static_cast<int>(c);
  }
  // Leaves the finished operation so that a second scan covers another view, not just the result
  // message.
  d.handle_key(key(KeyCode::Esc));
  buffer::Buffer b(buffer::Rect{.x = 0, .y = 0, .width = 60, .height = 14});
  d.render(b.area(), b);
  for (const auto& cell : b.content())
    for (unsigned char c : cell.symbol) EXPECT_FALSE(c < 0x20 || c == 0x7f) << static_cast<int>(c);
}

TEST(McpDialog, HeadersAndSmallAreas) {
  auto s = snap({user("a")});
  s.hidden_servers = 2;
  // The total includes the hidden servers: one listed plus two hidden gives 3. Each dialog takes
  // its own copy of the snapshot, so changing it afterwards affects only the next one built.
  EXPECT_EQ(draw(McpDialogState(s), 42, 4)[1], "│3 servers (2 this terminal cannot show) │");
  s.status = {McpDialogStatusKind::Failed, "could not list"};
  EXPECT_EQ(draw(McpDialogState(s), 42, 4)[1], "│could not list                          │");
  s.status = {McpDialogStatusKind::Discovering, ""};
  EXPECT_EQ(draw(McpDialogState(s), 42, 3)[1], "│Discovering MCP servers                 │");  // one row: no footer
  // Nothing is compared here; the check is that render returns. Sizes are unsigned, so subtracting
  // the border from zero without a guard would yield a huge area and writes outside the buffer.
  buffer::Buffer empty(buffer::Rect{.x = 0, .y = 0, .width = 0, .height = 0});
  McpDialogState(s).render(empty.area(), empty);
}

}  // namespace
}  // namespace dovek_tui::mcp_dialog_test
