// Sign-in against a loopback fake issuer.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/browser.h"
#include "dovek-auth/device.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/flows_testing.h"
#include "dovek-auth/http.h"
#include "env/environment.h"
#include "env/variable_testing.h"
#include "formats/url.h"
#include "fs/file.h"
#include "http/client.h"
#include "log/log.h"
#include "testing/http_server.h"
#include "testing/loopback_listener.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_auth {

namespace {

using dovek_auth::testing_fakes::captured_console;
using dovek_auth::testing_fakes::FakeBrowser;
using dovek_auth::testing_fakes::FakeIssuer;
using dovek_auth::testing_fakes::FlowsTest;
using dovek_auth::testing_fakes::form_of;
using dovek_auth::testing_fakes::json;
using dovek_auth::testing_fakes::run;

using dovek_auth::AuthError;
using dovek_auth::oauth::OAuthConfig;
using dovek_auth::token::StoredToken;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;
namespace fs = std::filesystem;

// The steps depend on their order: the listener is bound before the authorization begins, the
// browser is opened before the exchange runs, and the exchange consumes both the pending
// authorization and the listener inside it.
TEST_F(FlowsTest, BrowserSignInWritesTheExactLogin) {
  FakeBrowser browser;
  // Port 0 asks the system for a free port, so the test does not depend on a fixed number being
  // available.
  auto server = dovek_auth::server::CallbackServer::bind_ports({0});
  ASSERT_TRUE(server);
  auto pending = dovek_auth::oauth::PendingBrowserAuthorization::begin_with(issuer_.config(), std::move(*server));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->open_browser(browser.opener()));
  dovek_auth::oauth::report_opened_login_url(pending->authorization_url(), dovek_auth::oauth::LoginReporting::Console);
  // Copied out before the exchange, because the next line moves `pending` away and the console and
  // query checks below still need the address.
  std::string url = pending->authorization_url();
  auto t = run(rt_, dovek_auth::oauth::exchange_code(std::move(*pending), storage_, true, rt_.blocking_executor()));
  ASSERT_TRUE(t) << t.error().to_string();
  // The expected file is built from the returned token, so this checks both the fixed token
  // strings and that the file agrees with what the caller was given.
  EXPECT_EQ(file_text(), dovek_testing::expected_login_file(*t, issuer_.issuer(), "access-browser", "refresh-browser"));
  EXPECT_EQ(captured_console,
            "Opening browser to log in...\nIf it did not open on this machine, open this "
            "same-machine callback URL:\n  " +
                url + "\n");
  // The query carries the eight parameters in order, the scopes joined by "+".
  auto q = url.substr(url.find('?') + 1);
  // `rfind` with position 0 can match only at the start, which makes this a prefix test. The
  // scopes after `profile+` are left open.
  EXPECT_EQ(q.rfind("response_type=code&client_id=velmora-dovek&scope=openid+offline_access+email+profile+", 0), 0u);
  // Names are collected in the order they appear in the query, so the vector comparison fails on a
  // reordered, repeated or additional parameter as well as on a missing one.
  std::vector<std::string> names;
  for (auto& [k, v] : dovek_formats::parse_form(q)) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "scope", "audience", "redirect_uri",
                                             "code_challenge", "code_challenge_method", "state"}));
  (void)dovek_testing::wait_until([&] { return browser.callback_status != 0; });
  // Zero means that the browser has no answer yet. The wait above discards its own result, so a
  // timeout shows up here as status 0 instead of 200.
  EXPECT_EQ(browser.callback_status, 200u);
  EXPECT_EQ(
      browser.callback_body,
      dovek_auth::server::html_page(200, "Logged in", "You can close this window and return to your terminal.").body);
  // No secret reaches the console.
  EXPECT_EQ(captured_console.find("access-browser"), std::string::npos);
}

// With no claims in the id token, subject and email can come only from `/userinfo`, which must be
// asked with the access token this same sign-in has just received.
TEST_F(FlowsTest, IdentityFromUserinfoWhenTheIdTokenLacksIt) {
  issuer_.id_token_claims = "";
  issuer_.userinfo_body = R"({"sub":"user-1","email":"user@example.com"})";
  FakeBrowser browser;
  auto pending = dovek_auth::oauth::PendingBrowserAuthorization::begin_with(
      issuer_.config(), std::move(*dovek_auth::server::CallbackServer::bind_ports({0})));
  ASSERT_TRUE(pending->open_browser(browser.opener()));
  auto t = run(rt_, dovek_auth::oauth::exchange_code(std::move(*pending), storage_, false, rt_.blocking_executor()));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->subject, "user-1");
  EXPECT_EQ(t->email, "user@example.com");
  // The list is kept in one local so that `begin`, `end` and the iterator found between them all
  // belong to the same container.
  auto requests = issuer_.server().requests();
  auto info = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.path == "/userinfo"; });
  ASSERT_NE(info, requests.end());
  EXPECT_EQ(info->header("Authorization"), "Bearer access-browser");
}

// A refused `/userinfo` must not fail the exchange. The token comes back without a subject, the
// cause goes to the log and a warning goes to the console.
TEST_F(FlowsTest, UserinfoFailureIsAWarningAndTheLoginIsStillSaved) {
  issuer_.id_token_claims = "";
  issuer_.userinfo_status = 401;
  issuer_.userinfo_body = "nope";
  FakeBrowser browser;
  auto pending = dovek_auth::oauth::PendingBrowserAuthorization::begin_with(
      issuer_.config(), std::move(*dovek_auth::server::CallbackServer::bind_ports({0})));
  ASSERT_TRUE(pending->open_browser(browser.opener()));
  // Has to exist before the exchange starts, since the events checked below are logged while it
  // runs.
  dovek_log::Capture capture;
  auto t = run(rt_, dovek_auth::oauth::exchange_code(std::move(*pending), storage_, true, rt_.blocking_executor()));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->subject);
  // The two messages are separate log events, so each gets its own flag and the loop looks at the
  // whole list instead of stopping at the first match.
  bool fallback = false, no_sub = false;
  for (const auto& e : capture.events()) {
    if (e.message == "/userinfo fallback failed") {
      fallback = true;
      // The logged detail joins the status and the raw body: 401 and `nope` give `token exchange
      // failed (401): nope`.
      EXPECT_EQ(e.fields.at(0).second, "token exchange failed (401): nope");
    }
    no_sub |= e.message == "no stable OIDC sub claim in id_token or /userinfo";
    // This wording, which lists `sub` among the missing claims, must not be logged. The console
    // warning checked below is a similar sentence without `sub`.
    EXPECT_NE(e.message, "no email/preferred_username/name/sub claim in id_token or /userinfo");
  }
  EXPECT_TRUE(fallback && no_sub);
  EXPECT_NE(captured_console.find("warning: no email/preferred_username/name claim in id_token or /userinfo."),
            std::string::npos);
}

// An error from the issuer wins, then a missing code, then a missing state, then a wrong state.
TEST_F(FlowsTest, CallbackDecisions) {
  // The table also fixes how repeated and reordered parameters count. The last of a repeated name
  // wins, so `code=a&code=c&state=x&state={state}` succeeds with `c`. Of `error` and
  // `error_description`, the later one supplies the message: `nope` when the description follows,
  // `first` when the error follows.
  struct Case {
    std::string query;  // "{state}" is replaced with the expected state
    unsigned status;
    // Empty for the cases in which the wait must succeed and return the code `c`.
    std::string error;
  } cases[] = {
      {"code=c&state={state}", 200, ""},
      {"error=access_denied&error_description=nope&state={state}", 400, "OAuth callback returned an error: nope"},
      {"error=x&code=c&state={state}", 400, "OAuth callback returned an error: x"},
      {"state={state}", 400, "OAuth callback returned an error: missing `code` parameter"},
      {"code=c", 400, "OAuth callback returned an error: missing `state` parameter"},
      {"error=forged", 400, "OAuth callback returned an error: forged"},
      {"error=forged&state=wrong", 400, "OAuth callback returned an error: forged"},
      {"state=wrong", 400, "OAuth callback returned an error: missing `code` parameter"},
      {"code=c&state=wrong", 400, "OAuth state mismatch \u2014 possible CSRF; rerun `velmora login`"},
      {"error_description=late&error=first&code=c&state={state}", 400, "OAuth callback returned an error: first"},
      {"code=a&code=c&state=x&state={state}", 200, ""},
  };
  // Waiting consumes the server, so each case binds a new one on a port of its own.
  for (const auto& c : cases) {
    auto server = dovek_auth::server::CallbackServer::bind_ports({0});
    ASSERT_TRUE(server);
    uint16_t port = server->port();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Starts as an error because a default-constructed `std::expected` would hold an empty string
    // and count as a success.
    std::expected<std::string, AuthError> result = std::unexpected(AuthError::cancelled());
    // The wait blocks until a callback arrives, so it runs on its own thread while this one plays
    // the browser. `result` belongs to that thread until the join.
    std::thread waiter([&] { result = std::move(*server).wait("s3cr3t", cancel); });
    dovek_http::Client client;
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // A request for another path gets a 404 and must not end the wait: the callback sent after it
    // is still answered.
    auto icon = client.send({"GET", base + "/favicon.ico", {}, ""});
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status(), 404);
    std::string query = c.query;
    // 7 is the length of `{state}`. For example, `code=c&state={state}` becomes
    // `code=c&state=s3cr3t`; a query without the placeholder is sent as it stands.
    if (auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, "s3cr3t");
    auto resp = client.send({"GET", base + "/callback?" + query, {}, ""});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status(), c.status) << c.query;
    EXPECT_EQ(resp->header("Content-Type"), "text/html; charset=utf-8");
    // The join comes before `result` is read; without it the two threads would race on the value.
    waiter.join();
    if (c.error.empty()) {
      // `value()` throws if the result holds an error, so a wrongly refused callback fails the
      // test here too.
      EXPECT_EQ(result.value(), "c");
    } else {
      ASSERT_FALSE(result) << c.query;
      EXPECT_EQ(result.error().to_string(), c.error) << c.query;
      // The expected state must stay out of the error text, also in the mismatch case, where
      // quoting it would be an easy mistake.
      EXPECT_EQ(result.error().to_string().find("s3cr3t"), std::string::npos);
    }
  }
}

// Cancellation is a flag shared with the waiting thread. The wait has to notice it without any
// connection arriving to wake it.
TEST_F(FlowsTest, CancellingTheWaitFreesThePortQuickly) {
  auto server = dovek_auth::server::CallbackServer::bind_ports({0});
  uint16_t port = server->port();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    auto r = std::move(*server).wait("s", cancel);
    EXPECT_EQ(r.error().kind(), AuthError::Kind::Cancelled);
  });
  // Gives the thread time to enter the wait, so that the flag is set during the wait and not
  // before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel->store(true);
  waiter.join();
  // The limit is counted from before the thread started, so it includes the 100 ms sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Binding the same number again succeeds only if the finished wait has closed its listener.
  EXPECT_TRUE(dovek_auth::server::CallbackServer::bind_ports({port}));
}

// A connection that never sends its request does not hold a cancelled wait until its read limit.
TEST_F(FlowsTest, AnIdleConnectionDoesNotHoldACancelledWait) {
  auto server = dovek_auth::server::CallbackServer::bind_ports({0});
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Set after `result` is assigned, so seeing it true means the wait has returned. It can be
  // polled with a time limit, which a thread join does not offer.
  std::atomic<bool> done{false};
  // Starts as a different kind of error from the expected one, so the final check for `Cancelled`
  // can pass only on a value the wait itself returned.
  std::expected<std::string, AuthError> result = std::unexpected(AuthError::no_free_port({}));
  std::thread waiter([&] {
    result = std::move(*server).wait("s", cancel);
    done = true;
  });
  // Connects and sends nothing, which leaves the server with an open connection and no request to
  // parse.
  const int idle = dovek_testing::connect_loopback(port);
  ASSERT_GE(idle, 0);
  // Let the wait accept the connection and sit reading it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cancel->store(true);
  // Three seconds separates a prompt cancel from one held by the connection's read limit. The idle
  // socket is closed before the join, so a wait still reading it sees the end of input.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return done.load(); }, std::chrono::seconds(3)));
  ::close(idle);
  waiter.join();
  EXPECT_EQ(result.error().kind(), AuthError::Kind::Cancelled);
}

// A browser connection that sends nothing, or only part of its request, does not hold up the
// callback that another connection sends whole meanwhile.
TEST_F(FlowsTest, ACallbackIsAnsweredWhileAnotherConnectionIdles) {
  // The second text is a full request line without the blank line that ends the headers. Its state
  // is right and its code is `early`, so a server acting on unfinished requests would return
  // `early` instead of `c`.
  for (std::string first : {std::string(), std::string("GET /callback?code=early&state=s3cr3t HTTP/1.1\r\n")}) {
    auto server = dovek_auth::server::CallbackServer::bind_ports({0});
    ASSERT_TRUE(server);
    const uint16_t port = server->port();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> done{false};
    std::expected<std::string, AuthError> result = std::unexpected(AuthError::no_free_port({}));
    std::thread waiter([&] {
      result = std::move(*server).wait("s3cr3t", cancel);
      done = true;
    });
    const int idle = dovek_testing::connect_loopback(port);
    ASSERT_GE(idle, 0);
    if (!first.empty()) {
      // `send` may take fewer bytes than it is given; a shorter count would change what the case
      // tests.
      ASSERT_EQ(::send(idle, first.data(), first.size(), 0), ssize_t(first.size()));
    }
    // Let the wait take the idle connection first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Written by the browser thread and read here only after its join, so it needs no atomic. It
    // stays 0 if the request fails.
    unsigned status = 0;
    // The client blocks until it is answered. On its own thread it cannot keep this one from
    // reaching the timeout and closing the idle connection.
    std::thread browser([&] {
      dovek_http::Client client;
      auto resp =
          client.send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/callback?code=c&state=s3cr3t", {}, ""});
      if (resp) status = resp->status();
    });
    // Well inside the five seconds an unfinished request is given.
    EXPECT_TRUE(dovek_testing::wait_until([&] { return done.load(); }, std::chrono::seconds(3))) << first;
    ::close(idle);
    waiter.join();
    browser.join();
    // The code comes from the complete request, although the idle connection was opened first.
    EXPECT_EQ(result.value(), "c");
    EXPECT_EQ(status, 200u);
  }
}

// The sign-in dialog's Esc aborts the exchange: the callback wait ends with it, not at its limit.
TEST_F(FlowsTest, AbortingTheExchangeFreesThePortAtOnce) {
  auto server = dovek_auth::server::CallbackServer::bind_ports({0});
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  auto pending = dovek_auth::oauth::PendingBrowserAuthorization::begin_with(issuer_.config(), std::move(*server));
  ASSERT_TRUE(pending);
  // Spawned directly instead of through `run`, which would block until the end and leave no handle
  // to abort.
  auto flow = dovek_async::spawn(
      rt_.executor(), dovek_auth::oauth::exchange_code(std::move(*pending), storage_, false, rt_.blocking_executor()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  flow.abort();
  // Kept in a variable instead of asserted at once: a failed `ASSERT` returns from the test
  // immediately and would skip the cleanup below.
  const bool ended = dovek_testing::wait_until([&] { return flow.is_finished(); }, std::chrono::seconds(2));
  if (!ended) {
    // Ends the wait that the abort left behind, so the runtime can stop.
    dovek_http::Client client;
    (void)client.send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/callback?state=other", {}, ""});
  }
  ASSERT_TRUE(ended);
  // An aborted task has no value to hand over, so waiting on it throws.
  EXPECT_THROW(flow.wait(), std::exception);
  EXPECT_TRUE(dovek_auth::server::CallbackServer::bind_ports({port}));
}

// `a` stays alive to keep its port busy. Naming that port twice stands in for two busy candidates,
// and the error lists both attempts: with port 40000 it would read `tried [40000, 40000]`.
TEST_F(FlowsTest, BothPortsBusy) {
  auto a = dovek_auth::server::CallbackServer::bind_ports({0});
  uint16_t taken = a->port();
  auto b = dovek_auth::server::CallbackServer::bind_ports({taken, taken});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "could not bind to any callback port (tried [" + std::to_string(taken) + ", " +
                                       std::to_string(taken) + "])");
}

// The desktop's launcher gets the address and nothing of the terminal's input: a text-mode
// browser it started would take the user's keys unseen.
TEST(BrowserOpener, TheLauncherReadsNothingFromTheTerminal) {
  dovek_testing::TempDir dir;
  const auto launcher = dir.path() / "xdg-open";
  // The script reports what it found through its exit status: 7 if a line could be read from its
  // input, 0 if not. A successful open therefore shows that the waiting text did not reach it.
  std::ofstream(launcher) << "#!/bin/sh\nif read line; then exit 7; fi\nexit 0\n";
  // Without the execute permission the script could not be started as a program.
  fs::permissions(launcher, fs::perms::owner_all);
  const auto env = dovek_env::Environment::capture_variable("PATH");
  // The temporary directory goes in front of the existing path, so this `xdg-open` is found before
  // an installed one, while `sh` and other programs stay reachable.
  dovek_env::variable_testing::ScopedVariable path(
      "PATH", dir.path().string() + ":" + std::string(env.get("PATH").value_or("")));
  // What the user types stands ready on this program's input.
  int typed[2];
  // A pipe replaces standard input, so the test needs no terminal. With the line written and the
  // write end closed, a reader gets that line and then the end of input, and cannot block.
  ASSERT_EQ(::pipe(typed), 0);
  ASSERT_TRUE(dovek_fs::file::write_all(typed[1], "a key\n"));
  ::close(typed[1]);
  // A duplicate of the real standard input, put back after the call so that later tests in this
  // process keep it.
  const int own_input = ::dup(0);
  ASSERT_GE(own_input, 0);
  ::dup2(typed[0], 0);
  ::close(typed[0]);
  // The environment is captured again here, after `PATH` was changed; the earlier capture holds
  // the old value. The script ignores its argument, so nothing connects to the address.
  auto opened = dovek_auth::oauth::system_browser_opener(dovek_env::Environment::capture_variable("PATH"))(
      "http://127.0.0.1:1/callback");
  ::dup2(own_input, 0);
  ::close(own_input);
  EXPECT_TRUE(opened) << opened.error();
}

TEST_F(FlowsTest, BrowserThatCannotOpen) {
  using dovek_auth::oauth::LoginReporting;
  // The same failure has two outcomes. `ConsoleRequireBrowser` turns it into an error carrying the
  // cause, while `Console` prints the address for the user to open and counts as success.
  EXPECT_EQ(dovek_auth::oauth::report_login_url_open_failure("u", LoginReporting::ConsoleRequireBrowser, "no display")
                .error()
                .to_string(),
            "could not open browser: no display");
  // Must be checked before the second call, which appends to the same captured text.
  EXPECT_TRUE(captured_console.empty());
  EXPECT_TRUE(dovek_auth::oauth::report_login_url_open_failure("http://x", LoginReporting::Console, "e"));
  EXPECT_EQ(captured_console,
            "Could not open browser. This localhost callback URL only works in a browser on this same machine:\n  "
            "http://x\n");
}

TEST_F(FlowsTest, DeviceSignInWritesTheExactLogin) {
  // One poll is answered as pending and the next as approved, which is where the count of 2 below
  // comes from.
  issuer_.device_pending_polls = 1;
  auto t = run(rt_, dovek_auth::device::wait_for_approval(issuer_.config(), storage_, rt_.blocking_executor()));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(file_text(), dovek_testing::expected_login_file(*t, issuer_.issuer(), "access-device", "refresh-device"));
  // The address with the code already filled in comes first, then the plain address with the code
  // to type.
  EXPECT_EQ(captured_console, "Log in with Velmora device authorization.\nOpen this URL in a browser:\n  " +
                                  issuer_.issuer() + "/device?user_code=ABCD-EFGH\nOr open:\n  " + issuer_.issuer() +
                                  "/device\nand enter code:\n  ABCD-EFGH\nWaiting for approval...\n");
  int polls = 0;
  for (const auto& r : issuer_.server().requests())
    if (r.path == "/oauth2/token") {
      ++polls;
      // Each poll sends the same form. The colons of the grant type are percent-encoded as `%3A`,
      // so the raw body is compared, not the parsed fields.
      EXPECT_EQ(r.body,
                "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dev-code&"
                "client_id=velmora-dovek");
    }
  EXPECT_EQ(polls, 2);
}

TEST_F(FlowsTest, DeviceErrorsAndDetails) {
  const std::string id = "velmora-dovek";
  using K = dovek_auth::device::PollOutcome::Kind;
  // Four OAuth error codes map to kinds of their own. Pending and slow-down keep the polling
  // going, while denied and expired end it.
  EXPECT_EQ(dovek_auth::device::classify_poll_error(400, R"({"error":"authorization_pending"})", id).kind, K::Pending);
  EXPECT_EQ(dovek_auth::device::classify_poll_error(400, R"({"error":"slow_down"})", id).kind, K::SlowDown);
  EXPECT_EQ(dovek_auth::device::classify_poll_error(400, R"({"error":"access_denied"})", id).kind, K::Denied);
  EXPECT_EQ(dovek_auth::device::classify_poll_error(400, R"({"error":"expired_token"})", id).kind, K::Expired);
  // A body that is not JSON, such as a gateway's page, is a plain failure and its text is kept as
  // the message.
  auto raw = dovek_auth::device::classify_poll_error(502, "<html>bad gateway</html>", id);
  EXPECT_EQ(raw.kind, K::Failed);
  EXPECT_EQ(raw.message, "<html>bad gateway</html>");
  EXPECT_EQ(dovek_auth::device::describe_error_body(R"({"error":"invalid_client"})", id), "invalid_client");
  // A description that names the device grant type gets the explanation about the client
  // registration, with the issuer's own words kept at the end. The `invalid_client` case above has
  // no description and stays a bare code.
  EXPECT_EQ(
      dovek_auth::device::describe_error_body(
          R"({"error":"invalid_grant","error_description":"grant urn:ietf:params:oauth:grant-type:device_code not allowed"})",
          id),
      "invalid_grant: OAuth device login is not enabled for client `velmora-dovek` at this issuer. The "
      "server-side client registration must include `urn:ietf:params:oauth:grant-type:device_code`. Server "
      "detail: grant urn:ietf:params:oauth:grant-type:device_code not allowed");

  issuer_.server().on("POST", "/oauth2/device/auth", [](const HttpRequest&) {
    return json(400,
                R"({"error":"invalid_grant","error_description":"no urn:ietf:params:oauth:grant-type:device_code"})");
  });
  // Reduces the result of `begin` to its error, with `nullopt` for success. The arguments are
  // taken by value so that the coroutine's frame owns them while it is suspended.
  auto begin = [](OAuthConfig c, dovek_async::Executor pool) -> dovek_async::Async<std::optional<AuthError>> {
    auto op = dovek_auth::device::PendingDeviceAuthorization::begin(std::move(c), std::move(pool));
    auto r = co_await std::move(op);
    if (r) co_return std::nullopt;
    co_return r.error();
  };
  auto refused = run(rt_, begin(issuer_.config(), rt_.blocking_executor()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->to_string(),
            "device authorization failed (400): invalid_grant: OAuth device login is not enabled for client "
            "`velmora-dovek` at this issuer. The server-side client registration must include "
            "`urn:ietf:params:oauth:grant-type:device_code`. Server detail: no "
            "urn:ietf:params:oauth:grant-type:device_code Active auth issuer: " +
                issuer_.issuer());
}

// The device flow's refusals, at the start and while polling, are read in the charset they name.
TEST_F(FlowsTest, DeviceRefusalsAreReadInTheirOwnCharset) {
  // The byte 0xE9 is `é` in ISO-8859-1 but not valid UTF-8 on its own. The expected text appears
  // only if the named charset is used to convert it.
  struct Case {
    std::string path;
    std::string text;
    // A refusal at the start ends with the issuer's address; one during polling does not. The
    // address differs for each fake issuer, so it is appended at the comparison.
    bool names_issuer;
  } cases[] = {
      {"/oauth2/device/auth", "device authorization failed (400): caf\u00e9 Active auth issuer: ", true},
      {"/oauth2/token", "device token polling failed (400): caf\u00e9", false},
  };
  for (const auto& c : cases) {
    // A new issuer for each case, so the refusal set for one path does not carry over into the
    // next case.
    FakeIssuer issuer;
    issuer.server().on("POST", c.path, [](const HttpRequest&) {
      return HttpResponse::text(400, "caf\xe9", "text/plain; charset=iso-8859-1");
    });
    auto failed = run(rt_, dovek_auth::device::wait_for_approval(issuer.config(), storage_, rt_.blocking_executor()));
    ASSERT_FALSE(failed) << c.path;
    EXPECT_EQ(failed.error().to_string(), c.text + (c.names_issuer ? issuer.issuer() : ""));
  }
}

// A refusal whose body does not end is read only up to its bound: the flow ends on its start.
TEST_F(FlowsTest, DeviceRefusalsWithoutEndAreReadOnlyToTheirBound) {
  // The error is expected to hold exactly this many bytes of the body, although the feed below
  // supplies three times as many.
  const std::string kept(dovek_http::kErrorBodyLimit, 'd');
  struct Case {
    std::string path;
    std::string text;
    bool names_issuer;
  } cases[] = {
      {"/oauth2/device/auth", "device authorization failed (400): " + kept + " Active auth issuer: ", true},
      {"/oauth2/token", "device token polling failed (400): " + kept, false},
  };
  for (const auto& c : cases) {
    FakeIssuer issuer;
    auto feed = std::make_shared<dovek_testing::HttpFeed>();
    for (int i = 0; i < 3; ++i) feed->push(std::string(dovek_http::kErrorBodyLimit, 'd'));
    issuer.server().on("POST", c.path, [feed](const HttpRequest&) {
      auto answer = HttpResponse::fed(feed, "text/plain");
      answer.status = 400;
      return answer;
    });
    auto failed = run(rt_, dovek_auth::device::wait_for_approval(issuer.config(), storage_, rt_.blocking_executor()));
    // Ended only after the flow has returned. A reader that waited for the end of the body would
    // therefore hang in the run above.
    feed->end();
    ASSERT_FALSE(failed) << c.path;
    const std::string text = failed.error().to_string();
    // Compared inside `EXPECT_TRUE` so that a failure prints the length instead of two very long
    // strings.
    EXPECT_TRUE(text == c.text + (c.names_issuer ? issuer.issuer() : "")) << c.path << ": " << text.size() << " bytes";
  }
}

// The issuer's success answers are read only up to their bound: past it an answer fails as
// unreadable instead of being taken whole into memory, and no login is saved from it.
TEST_F(FlowsTest, SuccessAnswersPastTheirBoundAreRefused) {
  // The padding alone is as long as the limit, so with the JSON around it each body is over the
  // limit.
  const std::string pad(dovek_auth::http::kAnswerLimit, 'p');
  const std::string refused = "error reading a body from connection: response body exceeds " +
                              std::to_string(dovek_auth::http::kAnswerLimit) + " bytes";
  // Apart from its length this is an acceptable token answer, so the size is what has to cause the
  // refusal.
  const std::string token = R"({"access_token":"a","expires_in":60,"pad":")" + pad + "\"}";
  struct Case {
    std::string method, path, body;
    // Lets four different entry points share one check: the token request made directly, the start
    // of the device flow, its polling, and the identity lookup.
    std::function<std::string(FakeIssuer&)> sign_in;  // the error, or "" when it succeeded
  } cases[] = {
      {"POST", "/oauth2/token", token,
       [](FakeIssuer& issuer) {
         auto client = dovek_auth::http::build_http_client();
         auto r =
             dovek_auth::http::post_token_form(*client, issuer.config().token_url(), "grant_type=x", issuer.issuer());
         return r ? std::string() : r.error().to_string();
       }},
      {"POST", "/oauth2/device/auth",
       R"({"device_code":"dev-code","user_code":"U","verification_uri":"v","expires_in":60,"pad":")" + pad + "\"}",
       [this](FakeIssuer& issuer) {
         auto r = run(rt_, dovek_auth::device::wait_for_approval(issuer.config(), storage_, rt_.blocking_executor()));
         return r ? std::string() : r.error().to_string();
       }},
      {"POST", "/oauth2/token", token,
       [this](FakeIssuer& issuer) {
         auto r = run(rt_, dovek_auth::device::wait_for_approval(issuer.config(), storage_, rt_.blocking_executor()));
         return r ? std::string() : r.error().to_string();
       }},
      {"GET", "/userinfo", R"({"sub":"user-1","email":"user@example.com","pad":")" + pad + "\"}",
       [](FakeIssuer& issuer) {
         // The identity lookup reports its failure through the log and not to its caller, so the
         // error text is taken from the captured event.
         dovek_log::Capture capture;
         StoredToken t;
         t.access_token = "a";
         dovek_auth::oauth::fill_identity_from_userinfo(issuer.config(), t, /*console=*/false);
         for (const auto& e : capture.events())
           if (e.message == "/userinfo fallback failed") return e.fields.at(0).second;
         return std::string();
       }},
  };
  for (const auto& c : cases) {
    FakeIssuer issuer;
    std::string body = c.body;
    issuer.server().on(c.method, c.path, [body](const HttpRequest&) { return json(200, body); });
    EXPECT_EQ(c.sign_in(issuer), refused) << c.method << " " << c.path;
    // Storage is shared by the cases, so checking inside the loop shows which one wrote a login.
    EXPECT_FALSE(fs::exists(path())) << c.path;
  }
}

// The address and the code come from the issuer: shown, they drive no terminal.
TEST_F(FlowsTest, DeviceInstructionsAreShownWithoutTerminalControls) {
  issuer_.server().on("POST", "/oauth2/device/auth", [](const HttpRequest&) {
    // The raw string keeps the JSON escapes for the parser, which turns them into real control
    // characters. Whole sequences must vanish, not just their first character: `AB`, ESC, `[2J`,
    // `CD` is shown as `ABCD`. The complete address uses the single character U+009B, which starts
    // a sequence without ESC.
    return json(200,
                R"({"device_code":"d","user_code":"AB\u001b[2JCD","verification_uri":"https://x/\u001b]0;t\u0007dev",)"
                R"("verification_uri_complete":"https://x/\u009b1mc","expires_in":1,"interval":30})");
  });
  // Denies the first poll so that the flow ends soon; its result is ignored because only the
  // printed instructions matter.
  issuer_.server().on("POST", "/oauth2/token",
                      [](const HttpRequest&) { return json(400, R"({"error":"access_denied"})"); });
  (void)run(rt_, dovek_auth::device::wait_for_approval(issuer_.config(), storage_, rt_.blocking_executor()));
  EXPECT_NE(captured_console.find("Open this URL in a browser:\n  https://x/c\nOr open:\n  https://x/dev\nand enter "
                                  "code:\n  ABCD\n"),
            std::string::npos)
      << captured_console;
}

TEST_F(FlowsTest, DeviceDeniedAndExpiredBeforeTheSecondPoll) {
  // An interval past the deadline, however large, and one that a slow-down pushes past what a
  // count of seconds holds, both wait for the deadline alone.
  struct Case {
    // Kept as text and pasted into the JSON unchanged. 9223372037 seconds is just over what a
    // signed 64-bit count of nanoseconds holds. 18446744073709551613 fits in 64 unsigned bits, but
    // the five seconds added by a slow-down pass the maximum by 3, and a wrapped sum would be an
    // interval of 2.
    std::string interval, answer;
  } cases[] = {
      {"30", "authorization_pending"},
      {"9223372037", "authorization_pending"},
      {"18446744073709551615", "authorization_pending"},
      {"18446744073709551613", "slow_down"},
  };
  for (const auto& c : cases) {
    issuer_.server().on("POST", "/oauth2/device/auth", [&](const HttpRequest&) {
      return json(200, R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1,"interval":)" +
                           c.interval + "}");
    });
    issuer_.server().on("POST", "/oauth2/token",
                        [&](const HttpRequest&) { return json(400, R"({"error":")" + c.answer + R"("})"); });
    // The fixture's issuer records requests across all cases, so counting starts after those
    // already there.
    const size_t before = issuer_.server().requests().size();
    auto start = std::chrono::steady_clock::now();
    auto expired = run(rt_, dovek_auth::device::wait_for_approval(issuer_.config(), storage_, rt_.blocking_executor()));
    EXPECT_EQ(expired.error().to_string(), "device login code expired") << c.interval;
    // The code lives for one second. Five leaves room for a slow machine and still catches a flow
    // that sleeps through the 30-second interval.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    int polls = 0;
    const auto requests = issuer_.server().requests();
    for (size_t i = before; i < requests.size(); ++i) polls += requests[i].path == "/oauth2/token";
    // One poll is made at once, and the second would fall after the deadline. More than one would
    // mean that the interval had overflowed into a short one.
    EXPECT_EQ(polls, 1) << c.interval;
  }
  // These answers carry no `verification_uri_complete`, so the line that offers the ready-made
  // address must not be printed.
  EXPECT_EQ(captured_console.find("Open this URL"), std::string::npos);

  // Only the polling answer changes; the authorization answer set by the last case still starts
  // this run.
  issuer_.server().on("POST", "/oauth2/token",
                      [](const HttpRequest&) { return json(400, R"({"error":"access_denied"})"); });
  auto denied = run(rt_, dovek_auth::device::wait_for_approval(issuer_.config(), storage_, rt_.blocking_executor()));
  EXPECT_EQ(denied.error().to_string(), "device login was denied");
  EXPECT_FALSE(fs::exists(path()));
}

// The poll interval: five seconds when the issuer names none, at least one second, and five more
// after a slow-down. Counted by the polls made before the code expires.
TEST_F(FlowsTest, DevicePollsFollowTheIntervalRules) {
  // The first poll comes at once. With interval 0 raised to 1 and a life of 2 seconds, polls fall
  // at 0 and 1, giving 2. With a slow-down the interval becomes 1 + 5 = 6, past the 3-second life,
  // giving 1. A missing or null interval means 5, past 2 seconds.
  struct Case {
    std::string interval;  // the member as sent, empty for none
    int expires_in;
    std::vector<std::string> answers;  // the last one repeats
    int polls;
  } cases[] = {
      {"", 2, {"authorization_pending"}, 1},
      {R"(,"interval":null)", 2, {"authorization_pending"}, 1},
      {R"(,"interval":0)", 2, {"authorization_pending"}, 2},
      {R"(,"interval":0)", 3, {"slow_down", "authorization_pending"}, 1},
  };
  for (const auto& c : cases) {
    FakeIssuer issuer;
    issuer.server().on("POST", "/oauth2/device/auth", [&](const HttpRequest&) {
      return json(200, R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":)" +
                           std::to_string(c.expires_in) + c.interval + "}");
    });
    // Atomic because the handler counts while serving requests and the test reads the total from
    // its own thread.
    std::atomic<size_t> polls{0};
    issuer.server().on("POST", "/oauth2/token", [&](const HttpRequest&) {
      const size_t n = polls++;
      // The index is clamped to the last answer: with two answers, polls 0, 1 and 2 would get
      // `slow_down`, `authorization_pending` and `authorization_pending`.
      return json(400, R"({"error":")" + c.answers[std::min(n, c.answers.size() - 1)] + R"("})");
    });
    auto r = run(rt_, dovek_auth::device::wait_for_approval(issuer.config(), storage_, rt_.blocking_executor()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "device login code expired") << c.interval;
    EXPECT_EQ(int(polls.load()), c.polls) << c.interval << " " << c.expires_in;
  }
}

// An issuer whose success answer holds a token where another type belongs has the answer named by
// the misplaced value's kind: the error is printed and logged.
TEST_F(FlowsTest, AnIssuerAnswerOfTheWrongShapeIsNeverQuoted) {
  // The column is where the misplaced value ends. In the first body 33 characters come before the
  // string and the string with its quotes takes 13, which gives 46. The position helps to find the
  // fault without repeating the value.
  struct Case {
    std::string path, body;
    // Chooses the flow that reads the answer. Both flows use the token path, but the browser
    // exchange puts `error decoding response body: ` in front of the message.
    bool browser;
    std::string error;
  } cases[] = {
      {"/oauth2/token", R"({"access_token":"a","expires_in":"sk-secret-1"})", true,
       "error decoding response body: invalid type: string, expected u64 at line 1 column 46"},
      {"/oauth2/token", R"({"access_token":"a","refresh_token":"r","expires_in":"sk-secret-2"})", false,
       "invalid type: string, expected u64 at line 1 column 66"},
      {"/oauth2/device/auth",
       R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1,"interval":"sk-secret-3"})", false,
       "invalid type: string, expected u64 at line 1 column 97"},
  };
  for (const auto& c : cases) {
    FakeIssuer issuer;
    issuer.server().on("POST", c.path, [&](const HttpRequest&) { return json(200, c.body); });
    std::expected<StoredToken, AuthError> r = std::unexpected(AuthError::cancelled());
    if (c.browser) {
      FakeBrowser browser;
      auto pending = dovek_auth::oauth::PendingBrowserAuthorization::begin_with(
          issuer.config(), std::move(*dovek_auth::server::CallbackServer::bind_ports({0})));
      ASSERT_TRUE(pending->open_browser(browser.opener()));
      r = run(rt_, dovek_auth::oauth::exchange_code(std::move(*pending), storage_, false, rt_.blocking_executor()));
    } else {
      r = run(rt_, dovek_auth::device::wait_for_approval(issuer.config(), storage_, rt_.blocking_executor()));
    }
    ASSERT_FALSE(r) << c.body;
    const std::string text = r.error().to_string();
    // Comparing the whole text also proves that the `sk-secret` value appears nowhere in it.
    EXPECT_EQ(text, c.error);
    EXPECT_FALSE(fs::exists(path()));
  }
}

}  // namespace

}  // namespace dovek_auth
