/*
 * Drives run(), which carries out a request made in the MCP dialog, and checks what the dialog
 * shows during and after it. A fake host stands in for the account side, the session harness plays
 * the server, and keystrokes arrive through a pipe. Each test opens a dialog that already has an
 * action running, starts a request on the harness's executor, then types or answers the server
 * while the request is out. After waiting for the task, it reads the result from the dialog, the
 * fake host's recorded requests and the session's tool version.
 */
#include "dovek-chat/app/mcp_action_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/task.h"
#include "dovek-chat/app/host_dispatcher_testing.h"
#include "dovek-chat/app/null_output_testing.h"
#include "dovek-chat/app/terminal_input.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/session_testing.h"

namespace dovek_tui::app::mcp_action_host {
namespace {

namespace input = custom_terminal::input;
namespace md = mcp_dialog;
namespace mv = slash::mcp_view;
namespace v1 = dovek_protocol::v1;
using input::KeyCode;

input::Key key(KeyCode code) { return input::Key{.code = code}; }
input::Key ch(char32_t c, uint8_t modifiers = 0) {
  return input::Key{.code = KeyCode::Char, .ch = c, .modifiers = modifiers};
}

// One configured server that needs a sign-in.
server_session::tools::McpDialogSnapshot with_notes() {
  mv::ShownServer notes{.name = "notes",
                        .tools = {},
                        .error = std::nullopt,
                        .source = mv::source::UserConfig{},
                        .status = mv::ServerStatus::LoginRequired,
                        .capability = "generic",
                        .auth = mv::ServerAuth::OAuthMissing,
                        .tool_count = 0,
                        .tools_truncated = false,
                        .transport = mv::transport::Http{"https://notes.example.test"},
                        .managed = false};
  server_session::tools::McpDialogSnapshot s;
  s.servers.push_back(std::move(notes));
  s.status.kind = server_session::tools::McpDialogStatusKind::Loaded;
  return s;
}

// The dialog with the sign-in of "notes" (authenticating) or its disabling running.
md::McpDialogState running(bool sign_in) {
  // There is a single server, so the first Enter opens its detail view. A second Enter then picks
  // the first row, the sign-in, while Down before it moves to Disable.
  md::McpDialogState d(with_notes());
  (void)d.handle_key(key(KeyCode::Enter));
  if (!sign_in) (void)d.handle_key(key(KeyCode::Down));  // Disable
  // Checking for Run here makes a change in the dialog's rows show up in the helper, not as a
  // puzzling failure in a test that uses it.
  EXPECT_TRUE(std::holds_alternative<md::outcome::Run>(d.handle_key(key(KeyCode::Enter))));
  return d;
}

// Member order matters: term is built from null.fd, so null has to come before it, and h comes
// first because the app and the input reader run on its executor.
struct McpActionHost : ::testing::Test {
  server_session::testing::Harness h;
  testing_host::NullOutput null{};
  int keys[2] = {-1, -1};
  Terminal term = Terminal::fixed(null.fd, {.width = 100, .height = 30});
  std::unique_ptr<App> app;
  std::unique_ptr<terminal_input::TerminalInput> in;
  std::shared_ptr<testing_host::FakeHost> host = std::make_shared<testing_host::FakeHost>();
  turn_host::SessionContext session;

  McpActionHost() {
    // The pipe has to exist before the input reader below is given its read end. This is an EXPECT
    // because the fatal ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_EQ(::pipe(keys), 0);
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, h.rt.executor(), tx, std::move(rx));
    in = std::make_unique<terminal_input::TerminalInput>(h.rt.executor(), keys[0]);
    session.host = host;
    session.session = h.session;
    session.blocking = h.rt.blocking_executor();
    // The session follows thread "t1", the id under which a test later hands it a new tool list.
    h.session->tools().follow("t1");
  }
  ~McpActionHost() override {
    // Torn down in reverse of the setup: the session's references go first, then the reader, then
    // the app. The descriptors are closed last, so the reader is gone before its end of the pipe
    // is.
    session = {};
    in.reset();
    app.reset();
    for (int fd : {keys[0], keys[1]}) ::close(fd);
  }
  auto start(md::McpDialogRequest request) {
    // Spawned and not awaited, so the test thread stays free to type or to play the server while
    // the action runs. The task works with the fixture's app, terminal and input, so a test waits
    // for it before it ends.
    return dovek_async::spawn(h.rt.executor(), run(std::move(request), *app, term, *in, session));
  }
  void type(std::string_view bytes) { ASSERT_EQ(::write(keys[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Null once the MCP dialog is no longer open, which the key table below uses as its test for a
  // closed dialog.
  md::McpDialogState* mcp() { return app->overlays.dialog_as<md::McpDialogState>(); }
  // Plays the server for one reload: takes the next request, insists that it is an MCP reload, and
  // answers under that request's id with an empty server list at the given revision.
  void reply_reload(uint64_t revision) {
    auto r = h.request();
    ASSERT_TRUE(r && r->thread_mcp_reload_request());
    v1::Response reply;
    auto& tools = reply.set_thread_tools();
    tools.revision = revision;
    tools.set_servers();
    h.reply(r->id, std::move(reply));
  }
};

// Each row opens its own dialog, sends one event and checks two separate things: whether the wait
// for the action should stop, and whether the dialog is gone. Esc and Ctrl+C both stop the wait
// for a sign-in, but only Ctrl+C also closes the dialog; a running switch ignores both.
TEST_F(McpActionHost, KeysWhileAnActionRuns) {
  struct Case {
    const char* name;
    std::optional<md::McpDialogState> dialog;
    input::Event event;
    bool stop;
    bool dialog_left;  // the MCP dialog is gone afterwards
  };
  const Case cases[] = {
      {"no MCP dialog", std::nullopt, ch(U'x'), true, true},
      {"Esc in a running switch", running(false), key(KeyCode::Esc), false, false},
      {"Ctrl+C in a running switch", running(false), ch(U'c', input::mods::kCtrl), false, false},
      {"r in a running switch", running(false), ch(U'r'), false, false},
      {"Esc while signing in", running(true), key(KeyCode::Esc), true, false},
      {"Ctrl+C while signing in", running(true), ch(U'c', input::mods::kCtrl), true, true},
      // A new request the dialog makes meanwhile is dropped.
      {"r while signing in", running(true), ch(U'r'), false, false},
      {"Esc in the list", md::McpDialogState(with_notes()), key(KeyCode::Esc), true, true},
      {"a paste", running(true), input::Paste{"x"}, false, false},
  };
  for (const auto& c : cases) {
    // Clears what the row before left open, so that a row without a dialog really runs with none.
    // The dialog is copied from the const table, which leaves the row itself unchanged.
    app->overlays.close_dialog();
    if (c.dialog) app->overlays.open_dialog(*c.dialog);
    EXPECT_EQ(app->handle_mcp_action_event(c.event), c.stop) << c.name;
    EXPECT_EQ(mcp() == nullptr, c.dialog_left) << c.name;
  }
  app->overlays.open_dialog(running(true));
  ASSERT_TRUE(app->handle_mcp_action_event(key(KeyCode::Esc)));
  // Esc during a sign-in goes back one step, to the detail of the server being signed in to, and
  // not to the list.
  EXPECT_EQ(mcp()->view(), md::McpDialogView(md::view::Detail{"notes"}));
}

TEST_F(McpActionHost, ProgressAndTheResultReachTheOpenDialog) {
  // The dialog was opened on a disabling, yet the request started next is an account one. The
  // result still lands in the open action view.
  app->overlays.open_dialog(running(false));
  auto refused = start(md::request::ManageAccount{"notes"});
  ASSERT_TRUE(refused.wait());
  // Only the account's connections have an account to manage; nothing is started for another.
  EXPECT_TRUE(host->account_requests.empty());
  EXPECT_EQ(std::get<md::view::Action>(mcp()->view()).message,
            "Account management is only available for Velmora services");

  // The session's tools now list one account connection.
  v1::ThreadTools tools;
  tools.revision = 3;
  v1::McpServer notion;
  notion.name = "notion";
  notion.status = v1::McpServerStatus::LoginRequired;
  notion.auth = v1::McpServerAuth::None;
  notion.capability = v1::McpServerCapability::Generic;
  // This time the session's list holds the named server, with a managed source, and the request
  // gets through to the host.
  notion.set_managed().service_id = "notion";
  notion.set_http();
  tools.set_servers().servers.push_back(std::move(notion));
  h.session->tools().heard("t1", std::move(tools));
  // The scripted action sends one progress update and then ends with an answer that asks for no
  // refresh.
  host->account_actions.push_back({.updates = {mv::action_update::OpenUrl{"https://app.example/plugins"}},
                                   .answer = host_dispatcher::McpRefresh::None});
  app->overlays.open_dialog(running(false));
  auto manage = start(md::request::ManageAccount{"notion"});
  ASSERT_TRUE(manage.wait());
  ASSERT_EQ(host->account_requests.size(), 1u);
  EXPECT_EQ(host->account_requests[0], md::McpDialogRequest(md::request::ManageAccount{"notion"}));
  // The progress sent just before the end is shown before the result, and nothing was asked of
  // the server.
  const auto& shown = std::get<md::view::Action>(mcp()->view());
  // The action is finished, yet the message is still the one built from the progress update. An
  // action without any update ends with "Done" instead, as the reload in the next test shows.
  EXPECT_TRUE(shown.done);
  EXPECT_EQ(shown.message,
            "Open https://app.example/plugins\nSign in with the same Velmora account.\nReturn here and press r to "
            "refresh after making changes.");
  // The dialog was built from a hand-made snapshot, so equal versions mean that it was given the
  // session's current one when the action ended.
  EXPECT_EQ(mcp()->snapshot().version, h.session->mcp_dialog_version());
  EXPECT_FALSE(h.server->take_ready());
}

TEST_F(McpActionHost, FailuresAndReloadsAreTheDialogsResult) {
  // The host's error text has to reach the dialog word for word.
  host->account_actions.push_back({.updates = {}, .answer = std::unexpected(std::string("unknown MCP server 'x'"))});
  app->overlays.open_dialog(running(false));
  auto failed = start(md::request::SetEnabled{"x", false});
  ASSERT_TRUE(failed.wait());
  EXPECT_EQ(std::get<md::view::Action>(mcp()->view()).message, "unknown MCP server 'x'");

  app->overlays.open_dialog(running(false));
  auto reload = start(md::request::Reconnect{"notes"});
  // The reconnect ends on the server's reply, so the reply has to go out before the test waits for
  // the task.
  reply_reload(4);
  ASSERT_TRUE(reload.wait());
  EXPECT_EQ(std::get<md::view::Action>(mcp()->view()).message, "Done");
  EXPECT_EQ(mcp()->snapshot().version, h.session->mcp_dialog_version());
}

TEST_F(McpActionHost, LeavingASignInStopsTheWaitButNotTheAction) {
  app->overlays.open_dialog(running(true));
  auto task = start(md::request::Authenticate{"notes"});
  // The sign-in ends at once; the reload after it is still out when the user presses Esc.
  auto r = h.request();
  // The request is taken but left unanswered; r keeps its id so that the reply can be sent after
  // the task has ended.
  ASSERT_TRUE(r && r->thread_mcp_reload_request());
  // A lone escape byte is what a terminal sends for the Esc key.
  type("\x1b");
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(mcp()->view(), md::McpDialogView(md::view::Detail{"notes"}));
  // Read after the task has ended, so that a later change of version can only come from the late
  // reply.
  const auto before = h.session->mcp_dialog_version();
  v1::Response reply;
  auto& tools = reply.set_thread_tools();
  tools.revision = 9;
  tools.set_servers();
  h.reply(r->id, std::move(reply));
  // Gives the late reply time to be handled before the version is compared.
  dovek_client::testing::settle();
  // The later tool list is the session's, which an open dialog follows.
  EXPECT_NE(h.session->mcp_dialog_version(), before);
  EXPECT_EQ(h.session->mcp_dialog_snapshot().status.kind, server_session::tools::McpDialogStatusKind::Loaded);
}

TEST_F(McpActionHost, ClosingTheDialogWhileSigningInLetsTheSignInGoOn) {
  // The action is scripted without an answer, so the sign-in is still open when the key arrives.
  host->account_actions.push_back({.updates = {}, .answer = std::nullopt});
  app->overlays.open_dialog(running(true));
  auto task = start(md::request::Authenticate{"notes"});
  // Byte 0x03 is what a terminal in raw mode sends for Ctrl+C.
  type("\x03");
  ASSERT_TRUE(task.wait());
  EXPECT_FALSE(app->overlays.dialog());
  // The host was asked exactly once: closing the dialog ends the wait without starting the sign-in
  // again.
  EXPECT_EQ(host->account_requests.size(), 1u);
}

}  // namespace
}  // namespace dovek_tui::app::mcp_action_host
