/*
 * Drives the host's run and stops_waiting against a real App, a session harness and two local HTTP
 * issuers. Each test opens a dialog that already shows a running action, and most then start the
 * host coroutine with a request of their own and read the outcome from the dialog's view. Keys
 * reach the host as raw bytes through a pipe, while the test itself plays the chat server by
 * taking reload requests from the harness and answering them. Session state is touched on the
 * session's loop through on_loop, and a started task is waited for before the fixture goes away.
 */
#include "dovek-chat/app/mcp/mcp_action_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-chat/app/account/chat_account.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/hosting/null_output_testing.h"
#include "dovek-chat/app/mcp/mcp_service.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/session_testing.h"
#include "testing/http_server.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_chat::app::mcp::mcp_action_host {
namespace {

namespace input = dovek_tui::custom_terminal::input;
namespace md = dovek_tui::mcp_dialog;
namespace mv = dovek_tui::slash::mcp_view;
namespace v1 = dovek_protocol::v1;
using input::KeyCode;

input::Key key(KeyCode code) { return input::Key{.code = code}; }
input::Key ch(char32_t c, uint8_t modifiers = 0) {
  return input::Key{.code = KeyCode::Char, .ch = c, .modifiers = modifiers};
}

// One configured server that needs a sign-in.
dovek_tui::server_session::tools::McpDialogSnapshot with_notes() {
  // The missing sign-in is what puts signing in first in this server's menu, with Disable one step
  // below it. The key presses in running depend on that order.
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
  dovek_tui::server_session::tools::McpDialogSnapshot s;
  s.servers.push_back(std::move(notes));
  s.status.kind = dovek_tui::server_session::tools::McpDialogStatusKind::Loaded;
  return s;
}

// The dialog with the sign-in of "notes" (authenticating) or its disabling running.
md::McpDialogState running(bool sign_in) {
  // The first Enter opens the server's detail and the last one picks the action: Enter, Enter
  // signs in, while Enter, Down, Enter disables.
  md::McpDialogState d(with_notes());
  (void)d.handle_key(key(KeyCode::Enter));
  if (!sign_in) (void)d.handle_key(key(KeyCode::Down));  // Disable
  // Run is the dialog asking its owner to carry out a request. The request is thrown away here, so
  // the dialog shows a running action although nothing runs; tests start whatever request they
  // need.
  EXPECT_TRUE(std::holds_alternative<md::outcome::Run>(d.handle_key(key(KeyCode::Enter))));
  return d;
}

// The dialog's actions against the chat program itself: signed in at a fake issuer, its MCP
// servers signing in by device code at a second one, which can also stall.
struct McpActionHost : ::testing::Test {
  dovek_testing::TempHome home;
  dovek_chat::session::session_testing::Harness h;
  hosting::testing_host::NullOutput null{};
  // The read end, keys[0], feeds the terminal input; type writes to keys[1].
  int keys[2] = {-1, -1};
  // Has to stay below null, since members are initialised in declaration order and this one reads
  // null.fd.
  Terminal term = Terminal::fixed(null.fd, {.width = 100, .height = 30});
  std::unique_ptr<App> app;
  std::unique_ptr<composer::terminal_input::TerminalInput> in;
  dovek_auth::testing_fakes::FakeIssuer account_issuer;
  dovek_testing::HttpServer mcp_issuer;
  // Atomic because the test body sets it while the issuer's handler reads it for each device
  // request.
  std::atomic<bool> sign_in_stalls{false};
  // Shared with the opener, which holds its own reference and so does not depend on the fixture's
  // address.
  std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
  turn::turn_host::SessionContext session;

  McpActionHost() {
    EXPECT_EQ(::pipe(keys), 0);
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, h.rt.executor(), tx, std::move(rx));
    in = std::make_unique<composer::terminal_input::TerminalInput>(h.rt.executor(), keys[0]);
    serve_mcp_sign_in();
    // Has to be on disk before Config::load below. The auth_issuer entry sends MCP sign-ins to
    // mcp_issuer, while the account's own login belongs to account_issuer, so requests counted at
    // mcp_issuer come from MCP sign-ins alone.
    std::ofstream(home.state_root() / "config.toml")
        << "[development]\nauth_issuer = \"" << mcp_issuer.base_url()
        << "\"\n\n[integrations]\nconnections_url = \"https://app.example/plugins\"\n"
           "\n[mcp.servers.notes]\ntransport = \"streamable_http\"\nurl = \"https://notes.example.test\"\n"
           "oauth_audience = \"notes-api\"\noauth_client = \"notes-client\"\noauth_scopes = [\"read\"]\n";
    const auto paths = *dovek_config::paths::Paths::from_root(home.state_root());
    auto storage =
        std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(home.state_root()));
    // One login serves twice: it is stored for the refresher and its account id goes to
    // ChatAccount. If the two differed, a sign-in would be refused before any request reached
    // mcp_issuer.
    const auto login = account_issuer.fresh_login("access-1", "refresh-1");
    EXPECT_TRUE(storage->save(login));
    auto refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(
        *dovek_auth::refresh::AuthRefresher::create(account_issuer.config(), storage, h.rt.blocking_executor()));
    auto config = dovek_config::Config::load(paths);
    // A constructor cannot use ASSERT, so a failed load is recorded here and a default Config
    // stands in below, which avoids dereferencing an empty result.
    EXPECT_TRUE(config) << (config ? "" : config.error().to_string());
    // A remote shell: the sign-in goes by device code and opens no browser.
    session.mcp = std::make_shared<const mcp_service::McpService>(
        paths, std::make_shared<const dovek_config::Config>(config ? *config : dovek_config::Config{}),
        std::move(refresher), std::make_shared<const account::chat_account::ChatAccount>(*login.account_id(), nullptr),
        dovek_env::Environment({{"SSH_TTY", "/dev/pts/3"}}, home.home()), h.rt.blocking_executor(),
        [opened = opened](const std::string& url) -> std::expected<void, std::string> {
          // Records the address and reports success, so no browser is needed and tests can compare
          // exactly what was opened.
          opened->push_back(url);
          return {};
        });
    session.session = h.session;
    session.blocking = h.rt.blocking_executor();
    // Follows the thread for which a later test delivers a tool list with heard("t1", ...).
    h.on_loop([&] { h.session->tools().follow("t1"); });
  }
  // The device sign-in: answered at once, or (stalled) the device code never comes.
  void serve_mcp_sign_in() {
    auto json = [](std::string body) {
      return dovek_testing::HttpResponse::text(200, std::move(body), "application/json");
    };
    // The handler outlives this function, so json is captured by copy. The stall flag is read per
    // request, which lets a test set it after the fixture is built.
    mcp_issuer.on("POST", "/oauth2/device/auth", [this, json](const dovek_testing::HttpRequest&) {
      // An interval of 0 asks for no pause between token polls, so an unstalled sign-in finishes
      // without slowing the test.
      auto r = json(R"({"device_code":"dev-code","user_code":"WXYZ-1234","verification_uri":")" +
                    mcp_issuer.base_url() + R"(/device","expires_in":60,"interval":0})");
      // The whole body becomes one chunk held back for an hour, far longer than a test waits.
      if (sign_in_stalls) r.chunks = std::vector<dovek_testing::HttpChunk>{{r.body, std::chrono::hours(1)}};
      return r;
    });
    // Answers the first poll with tokens, never with a pending state, so a complete sign-in costs
    // two requests.
    mcp_issuer.on("POST", "/oauth2/token", [json](const dovek_testing::HttpRequest&) {
      return json(R"({"access_token":"mcp-access","refresh_token":"mcp-refresh","expires_in":3600,)"
                  R"("token_type":"bearer","id_token":"eyJhbGciOiJub25lIn0.)" +
                  dovek_auth::pkce::base64url(R"({"sub":"user-9","email":"u@example.com"})") + ".sig\"}");
    });
  }
  // The session context goes first because it shares the service and the session. The input must
  // be gone before its descriptor is closed, or it could still be reading a number the system has
  // given to something else.
  ~McpActionHost() override {
    session = {};
    in.reset();
    app.reset();
    for (int fd : {keys[0], keys[1]}) ::close(fd);
  }
  // Runs the host on the harness's runtime, leaving the test thread free to type keys and answer
  // requests meanwhile. The task works with the app and input that the destructor resets, so wait
  // for it before a test ends.
  auto start(md::McpDialogRequest request) {
    return dovek_async::spawn(h.rt.executor(), run(std::move(request), *app, app->overlays(), term, *in, session));
  }
  void type(std::string_view bytes) { ASSERT_EQ(::write(keys[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Null when no MCP dialog is open, which is how the key table detects that a dialog was closed.
  md::McpDialogState* mcp() { return app->overlays().dialog_as<md::McpDialogState>(); }
  // Plays the server for one reload: the next request out must be the reload, and the reply
  // carries the given revision.
  void reply_reload(uint64_t revision) {
    auto r = h.request();
    ASSERT_TRUE(r && r->thread_mcp_reload_request());
    v1::Response reply;
    auto& tools = reply.set_thread_tools();
    tools.revision = revision;
    // The list is set but left empty, meaning loaded with no servers.
    tools.set_servers();
    h.reply(r->id, std::move(reply));
  }
};

// stops_waiting both answers whether the host gives up waiting and changes the dialog. A running
// switch ignores the keys tried here; a sign-in can be left with Esc, which keeps the dialog, or
// Ctrl+C, which closes it.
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
    // Several cases leave their dialog open, so each one starts from none.
    app->overlays().close_dialog();
    if (c.dialog) app->overlays().open_dialog(*c.dialog);
    EXPECT_EQ(stops_waiting(app->overlays(), c.event), c.stop) << c.name;
    EXPECT_EQ(mcp() == nullptr, c.dialog_left) << c.name;
  }
  // The table only shows that the dialog survives Esc; this checks that it lands on the server's
  // detail, not on the list.
  app->overlays().open_dialog(running(true));
  ASSERT_TRUE(stops_waiting(app->overlays(), key(KeyCode::Esc)));
  EXPECT_EQ(mcp()->view(), md::McpDialogView(md::view::Detail{"notes"}));
}

TEST_F(McpActionHost, ProgressAndTheResultReachTheOpenDialog) {
  // The dialog's own action is a switch, unlike the request started next. It only supplies an
  // open, running view for progress and result to land in.
  app->overlays().open_dialog(running(false));
  auto refused = start(md::request::ManageAccount{"notes"});
  ASSERT_TRUE(refused.wait());
  // Only the account's connections have an account to manage; nothing is started for another.
  EXPECT_TRUE(opened->empty());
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
  // Being managed is what makes this server an account connection, so the request refused for
  // "notes" goes through for "notion".
  notion.set_managed().service_id = "notion";
  notion.set_http();
  tools.set_servers().servers.push_back(std::move(notion));
  h.on_loop([&] { h.session->tools().heard("t1", std::move(tools)); });
  // This dialog lists only "notes", so accepting "notion" below has to come from the session's
  // tools, not from the dialog's snapshot.
  app->overlays().open_dialog(running(false));
  auto manage = start(md::request::ManageAccount{"notion"});
  ASSERT_TRUE(manage.wait());
  EXPECT_EQ(*opened, std::vector<std::string>{"https://app.example/plugins"});
  // The progress sent just before the end is shown before the result, and nothing was asked of
  // the server.
  const auto& shown = std::get<md::view::Action>(mcp()->view());
  EXPECT_TRUE(shown.done);
  EXPECT_EQ(shown.message,
            "Open https://app.example/plugins\nSign in with the same Velmora account.\nReturn here and press r to "
            "refresh after making changes.");
  // When the action ends, the dialog also takes over the session's current snapshot, hence equal
  // versions.
  EXPECT_EQ(mcp()->snapshot().version, h.on_loop([&] { return h.session->mcp_dialog_version(); }));
  EXPECT_FALSE(h.server->take_ready());
}

TEST_F(McpActionHost, FailuresAndReloadsAreTheDialogsResult) {
  app->overlays().open_dialog(running(false));
  auto failed = start(md::request::SetEnabled{"x", false});
  // A failed action is still a finished task: the wait succeeds and the error text becomes the
  // dialog's message.
  ASSERT_TRUE(failed.wait());
  EXPECT_EQ(std::get<md::view::Action>(mcp()->view()).message, "unknown MCP server 'x'");

  app->overlays().open_dialog(running(false));
  auto reload = start(md::request::Reconnect{"notes"});
  // Reconnect has no work before the reload, so this is the first request out. The task cannot
  // finish until it is answered.
  reply_reload(4);
  ASSERT_TRUE(reload.wait());
  EXPECT_EQ(std::get<md::view::Action>(mcp()->view()).message, "Done");
  EXPECT_EQ(mcp()->snapshot().version, h.on_loop([&] { return h.session->mcp_dialog_version(); }));
}

TEST_F(McpActionHost, LeavingASignInStopsTheWaitButNotTheAction) {
  app->overlays().open_dialog(running(true));
  auto task = start(md::request::Authenticate{"notes"});
  // The sign-in ends at once; the reload after it is still out when the user presses Esc.
  auto r = h.request();
  // Holding the reload request proves that the sign-in is complete and that the host is still
  // waiting, so the Esc typed next falls between the two.
  ASSERT_TRUE(r && r->thread_mcp_reload_request());
  type("\x1b");
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(mcp()->view(), md::McpDialogView(md::view::Detail{"notes"}));
  const auto asked = mcp_issuer.requests();
  // One device request and one token poll.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].body.find("client_id=notes-client"), std::string::npos) << asked[0].body;
  // Read before the reply goes out. Read afterwards, it could already be the new version, and the
  // wait below would never see a change.
  const auto before = h.on_loop([&] { return h.session->mcp_dialog_version(); });
  v1::Response reply;
  auto& tools = reply.set_thread_tools();
  tools.revision = 9;
  tools.set_servers();
  h.reply(r->id, std::move(reply));
  // The later tool list is the session's, which an open dialog follows.
  EXPECT_TRUE(
      dovek_testing::wait_until([&] { return h.on_loop([&] { return h.session->mcp_dialog_version(); }) != before; }));
  EXPECT_EQ(h.on_loop([&] { return h.session->mcp_dialog_snapshot(); }).status.kind,
            dovek_tui::server_session::tools::McpDialogStatusKind::Loaded);
}

TEST_F(McpActionHost, ClosingTheDialogWhileSigningInLetsTheSignInGoOn) {
  // Set before the task starts, since the first device request already consults it.
  sign_in_stalls = true;
  app->overlays().open_dialog(running(true));
  auto task = start(md::request::Authenticate{"notes"});
  // Ctrl+C may be handled before the device request has left, so the issuer's count is polled at
  // the end instead of being checked once. It stays at 1 because no token poll can follow without
  // a device code.
  type("\x03");
  ASSERT_TRUE(task.wait());
  EXPECT_FALSE(app->overlays().dialog());
  // The sign-in goes on: its device code is asked for, and never comes.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return mcp_issuer.request_count() == 1; }));
}

}  // namespace
}  // namespace dovek_chat::app::mcp::mcp_action_host
