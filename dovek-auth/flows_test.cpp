// Sign-in and refresh against a loopback fake issuer.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/browser.h"
#include "dovek-auth/device.h"
#include "dovek-auth/durable.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/refresh.h"
#include "formats/url.h"
#include "http/client.h"
#include "log/log.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace {

using dovek_auth::testing_fakes::FakeBrowser;
using dovek_auth::testing_fakes::FakeIssuer;
using dovek_auth::testing_fakes::form_of;
using dovek_auth::testing_fakes::json;

using dovek_auth::AuthError;
using dovek_auth::oauth::OAuthConfig;
using dovek_auth::token::StoredToken;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;
namespace fs = std::filesystem;

template <class T>
T run(dovek_async::Runtime& rt, dovek_async::Async<T> op) {
  return dovek_async::spawn(rt.executor(), std::move(op)).wait();
}

std::string captured_console;
void capture_console(std::string_view text) { captured_console += text; }

class FlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured_console.clear();
    dovek_auth::oauth::set_console_sink(&capture_console);
  }
  void TearDown() override { dovek_auth::oauth::set_console_sink(nullptr); }
  std::string file_text() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path path() const { return dir_.path() / ".velmora" / "auth.json"; }

  dovek_testing::TempDir dir_;
  std::shared_ptr<dovek_auth::storage::TokenStorage> storage_ =
      std::make_shared<dovek_auth::storage::file::FileStorage>(dir_.path() / ".velmora" / "auth.json");
  FakeIssuer issuer_;
  dovek_async::Runtime rt_{2, 2};
};

std::string expected_file(const StoredToken& t, const std::string& issuer, const std::string& access,
                          const std::string& refresh) {
  return "{\n  \"access_token\": \"" + access + "\",\n  \"refresh_token\": \"" + refresh +
         "\",\n  \"expires_at\": {\n    \"secs_since_epoch\": " + std::to_string(t.expires_at.secs_since_epoch) +
         ",\n    \"nanos_since_epoch\": " + std::to_string(t.expires_at.nanos_since_epoch) +
         "\n  },\n  \"issuer\": \"" + issuer +
         "\",\n  \"audience\": \"velmora-api\",\n  \"email\": \"user@example.com\",\n  \"subject\": \"user-1\"\n}";
}

TEST_F(FlowsTest, BrowserSignInWritesTheExactLogin) {
  FakeBrowser browser;
  auto server = dovek_auth::server::CallbackServer::bind_ports({0});
  ASSERT_TRUE(server);
  auto pending = dovek_auth::oauth::PendingBrowserAuthorization::begin_with(issuer_.config(), std::move(*server));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->open_browser(browser.opener()));
  dovek_auth::oauth::report_opened_login_url(pending->authorization_url(), dovek_auth::oauth::LoginReporting::Console);
  std::string url = pending->authorization_url();
  auto t = run(rt_, dovek_auth::oauth::exchange_code(std::move(*pending), storage_, true, rt_.blocking_executor()));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(file_text(), expected_file(*t, issuer_.issuer(), "access-browser", "refresh-browser"));
  EXPECT_EQ(captured_console,
            "Opening browser to log in...\nIf it did not open on this machine, open this "
            "same-machine callback URL:\n  " +
                url + "\n");
  // The query carries the eight parameters in order, the scopes joined by "+".
  auto q = url.substr(url.find('?') + 1);
  EXPECT_EQ(q.rfind("response_type=code&client_id=velmora-dovek&scope=openid+offline_access+email+profile+", 0), 0u);
  std::vector<std::string> names;
  for (auto& [k, v] : dovek_formats::parse_form(q)) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "scope", "audience", "redirect_uri",
                                             "code_challenge", "code_challenge_method", "state"}));
  for (int i = 0; i < 100 && browser.callback_status == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(browser.callback_status, 200u);
  EXPECT_EQ(
      browser.callback_body,
      dovek_auth::server::html_page(200, "Logged in", "You can close this window and return to your terminal.").body);
  // No secret reaches the console.
  EXPECT_EQ(captured_console.find("access-browser"), std::string::npos);
}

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
  auto requests = issuer_.server().requests();
  auto info = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.path == "/userinfo"; });
  ASSERT_NE(info, requests.end());
  EXPECT_EQ(info->header("Authorization"), "Bearer access-browser");
}

TEST_F(FlowsTest, UserinfoFailureIsAWarningAndTheLoginIsStillSaved) {
  issuer_.id_token_claims = "";
  issuer_.userinfo_status = 401;
  issuer_.userinfo_body = "nope";
  FakeBrowser browser;
  auto pending = dovek_auth::oauth::PendingBrowserAuthorization::begin_with(
      issuer_.config(), std::move(*dovek_auth::server::CallbackServer::bind_ports({0})));
  ASSERT_TRUE(pending->open_browser(browser.opener()));
  dovek_log::Capture capture;
  auto t = run(rt_, dovek_auth::oauth::exchange_code(std::move(*pending), storage_, true, rt_.blocking_executor()));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->subject);
  bool fallback = false, no_sub = false;
  for (const auto& e : capture.events()) {
    if (e.message == "/userinfo fallback failed") {
      fallback = true;
      EXPECT_EQ(e.fields.at(0).second, "token exchange failed (401): nope");
    }
    no_sub |= e.message == "no stable OIDC sub claim in id_token or /userinfo";
    EXPECT_NE(e.message, "no email/preferred_username/name/sub claim in id_token or /userinfo");
  }
  EXPECT_TRUE(fallback && no_sub);
  EXPECT_NE(captured_console.find("warning: no email/preferred_username/name claim in id_token or /userinfo."),
            std::string::npos);
}

// The callback looks at `state` before it believes anything else the redirect says.
TEST_F(FlowsTest, CallbackDecisions) {
  struct Case {
    std::string query;  // "{state}" is replaced with the expected state
    unsigned status;
    std::string error;
  } cases[] = {
      {"code=c&state={state}", 200, ""},
      {"error=access_denied&error_description=nope&state={state}", 400, "OAuth callback returned an error: nope"},
      {"error=x&code=c&state={state}", 400, "OAuth callback returned an error: x"},
      {"state={state}", 400, "OAuth callback returned an error: missing `code` parameter"},
      {"code=c", 400, "OAuth callback returned an error: missing `state` parameter"},
      {"error=forged", 400, "OAuth callback returned an error: missing `state` parameter"},
      {"error=forged&state=wrong", 400, "OAuth state mismatch \u2014 possible CSRF; rerun `velmora login`"},
      {"state=wrong", 400, "OAuth state mismatch \u2014 possible CSRF; rerun `velmora login`"},
  };
  for (const auto& c : cases) {
    auto server = dovek_auth::server::CallbackServer::bind_ports({0});
    ASSERT_TRUE(server);
    uint16_t port = server->port();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::expected<std::string, AuthError> result = std::unexpected(AuthError::cancelled());
    std::thread waiter([&] { result = std::move(*server).wait("s3cr3t", cancel); });
    dovek_http::Client client;
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto icon = client.send({"GET", base + "/favicon.ico", {}, ""});
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status(), 404);
    std::string query = c.query;
    if (auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, "s3cr3t");
    auto resp = client.send({"GET", base + "/callback?" + query, {}, ""});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status(), c.status) << c.query;
    EXPECT_EQ(resp->header("Content-Type"), "text/html; charset=utf-8");
    waiter.join();
    if (c.error.empty()) {
      EXPECT_EQ(result.value(), "c");
    } else {
      ASSERT_FALSE(result) << c.query;
      EXPECT_EQ(result.error().to_string(), c.error) << c.query;
      EXPECT_EQ(result.error().to_string().find("s3cr3t"), std::string::npos);
    }
  }
}

TEST_F(FlowsTest, CancellingTheWaitFreesThePortQuickly) {
  auto server = dovek_auth::server::CallbackServer::bind_ports({0});
  uint16_t port = server->port();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    auto r = std::move(*server).wait("s", cancel);
    EXPECT_EQ(r.error().kind(), AuthError::Kind::Cancelled);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel->store(true);
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(dovek_auth::server::CallbackServer::bind_ports({port}));
}

TEST_F(FlowsTest, BothPortsBusy) {
  auto a = dovek_auth::server::CallbackServer::bind_ports({0});
  uint16_t taken = a->port();
  auto b = dovek_auth::server::CallbackServer::bind_ports({taken, taken});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "could not bind to any callback port (tried [" + std::to_string(taken) + ", " +
                                       std::to_string(taken) + "])");
}

TEST_F(FlowsTest, BrowserThatCannotOpen) {
  using dovek_auth::oauth::LoginReporting;
  EXPECT_EQ(dovek_auth::oauth::report_login_url_open_failure("u", LoginReporting::ConsoleRequireBrowser, "no display")
                .error()
                .to_string(),
            "could not open browser: no display");
  EXPECT_TRUE(captured_console.empty());
  EXPECT_TRUE(dovek_auth::oauth::report_login_url_open_failure("http://x", LoginReporting::Console, "e"));
  EXPECT_EQ(captured_console,
            "Could not open browser. This localhost callback URL only works in a browser on this same machine:\n  "
            "http://x\n");
}

TEST_F(FlowsTest, DeviceSignInWritesTheExactLogin) {
  issuer_.device_pending_polls = 1;
  auto t = run(rt_, dovek_auth::device::wait_for_approval(issuer_.config(), storage_, rt_.blocking_executor()));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(file_text(), expected_file(*t, issuer_.issuer(), "access-device", "refresh-device"));
  EXPECT_EQ(captured_console, "Log in with Velmora device authorization.\nOpen this URL in a browser:\n  " +
                                  issuer_.issuer() + "/device?user_code=ABCD-EFGH\nOr open:\n  " + issuer_.issuer() +
                                  "/device\nand enter code:\n  ABCD-EFGH\nWaiting for approval...\n");
  int polls = 0;
  for (const auto& r : issuer_.server().requests())
    if (r.path == "/oauth2/token") {
      ++polls;
      EXPECT_EQ(r.body,
                "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dev-code&"
                "client_id=velmora-dovek");
    }
  EXPECT_EQ(polls, 2);
}

TEST_F(FlowsTest, DeviceErrorsAndDetails) {
  const std::string id = "velmora-dovek";
  using K = dovek_auth::device::PollOutcome::Kind;
  EXPECT_EQ(dovek_auth::device::classify_poll_error(400, R"({"error":"authorization_pending"})", id).kind, K::Pending);
  EXPECT_EQ(dovek_auth::device::classify_poll_error(400, R"({"error":"slow_down"})", id).kind, K::SlowDown);
  EXPECT_EQ(dovek_auth::device::classify_poll_error(400, R"({"error":"access_denied"})", id).kind, K::Denied);
  EXPECT_EQ(dovek_auth::device::classify_poll_error(400, R"({"error":"expired_token"})", id).kind, K::Expired);
  auto raw = dovek_auth::device::classify_poll_error(502, "<html>bad gateway</html>", id);
  EXPECT_EQ(raw.kind, K::Failed);
  EXPECT_EQ(raw.message, "<html>bad gateway</html>");
  EXPECT_EQ(dovek_auth::device::describe_error_body(R"({"error":"invalid_client"})", id), "invalid_client");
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

TEST_F(FlowsTest, DeviceDeniedAndExpiredBeforeTheSecondPoll) {
  issuer_.server().on("POST", "/oauth2/device/auth", [](const HttpRequest&) {
    return json(200, R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1,"interval":30})");
  });
  issuer_.server().on("POST", "/oauth2/token",
                      [](const HttpRequest&) { return json(400, R"({"error":"authorization_pending"})"); });
  auto start = std::chrono::steady_clock::now();
  auto expired = run(rt_, dovek_auth::device::wait_for_approval(issuer_.config(), storage_, rt_.blocking_executor()));
  EXPECT_EQ(expired.error().to_string(), "device login code expired");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  int polls = 0;
  for (const auto& r : issuer_.server().requests()) polls += r.path == "/oauth2/token";
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(captured_console.find("Open this URL"), std::string::npos);

  issuer_.server().on("POST", "/oauth2/token",
                      [](const HttpRequest&) { return json(400, R"({"error":"access_denied"})"); });
  auto denied = run(rt_, dovek_auth::device::wait_for_approval(issuer_.config(), storage_, rt_.blocking_executor()));
  EXPECT_EQ(denied.error().to_string(), "device login was denied");
  EXPECT_FALSE(fs::exists(path()));
}

StoredToken due_token(const FakeIssuer& issuer, int64_t expires_in_secs, std::string refresh = "refresh-0") {
  StoredToken t;
  t.access_token = "access-0";
  if (!refresh.empty()) t.refresh_token = refresh;
  auto now = dovek_auth::token::now();
  t.expires_at = {uint64_t(int64_t(now.secs_since_epoch) + expires_in_secs), now.nanos_since_epoch};
  t.issuer = issuer.issuer();
  t.audience = "velmora-api";
  t.email = "user@example.com";
  t.subject = "user-1";
  return t;
}

TEST_F(FlowsTest, RefreshOnlyWhenDue) {
  auto refresher = dovek_auth::refresh::AuthRefresher::create(issuer_.config(), storage_, rt_.blocking_executor());
  ASSERT_TRUE(refresher);
  ASSERT_TRUE(storage_->save(due_token(issuer_, 62)));
  EXPECT_EQ(run(rt_, refresher->refresh_if_needed())->access_token, "access-0");
  EXPECT_EQ(issuer_.refresh_count(), 0);
  ASSERT_TRUE(storage_->save(due_token(issuer_, 60)));
  auto t = run(rt_, refresher->refresh_if_needed());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->access_token, "access-1");
  EXPECT_EQ(t->refresh_token, "refresh-1");
  EXPECT_EQ(*storage_->load().value(), *t);
  // A token nobody else uses any more is not refreshed again on the strength of a stale report.
  EXPECT_EQ(run(rt_, refresher->force_refresh("access-0"))->access_token, "access-1");
  EXPECT_EQ(issuer_.refresh_count(), 1);
  EXPECT_EQ(run(rt_, refresher->force_refresh("access-1"))->access_token, "access-2");
  issuer_.rotate_refresh_token = false;
  EXPECT_EQ(run(rt_, refresher->force_refresh("access-2"))->refresh_token, "refresh-2");
}

TEST_F(FlowsTest, NoRefreshTokenAndChangedIssuer) {
  auto refresher = dovek_auth::refresh::AuthRefresher::create(issuer_.config(), storage_, rt_.blocking_executor());
  EXPECT_EQ(run(rt_, refresher->refresh_if_needed()).error().kind(), AuthError::Kind::NotLoggedIn);
  ASSERT_TRUE(storage_->save(due_token(issuer_, -5, "")));
  EXPECT_EQ(run(rt_, refresher->refresh_if_needed())->access_token, "access-0");
  auto forced = run(rt_, refresher->force_refresh("access-0"));
  EXPECT_EQ(forced.error().to_string(), "refresh failed: no refresh_token in stored credentials");
  EXPECT_TRUE(forced.error().permanent());
  StoredToken moved = due_token(issuer_, 3600);
  moved.issuer = "https://other.example";
  ASSERT_TRUE(storage_->save(moved));
  EXPECT_EQ(run(rt_, refresher->refresh_if_needed())->access_token, "access-0");
  moved.expires_at = dovek_auth::token::now();
  ASSERT_TRUE(storage_->save(moved));
  EXPECT_EQ(run(rt_, refresher->refresh_if_needed()).error().to_string(),
            "refresh failed: stored token's issuer/audience changed; run `velmora login` to authenticate against the "
            "configured issuer");
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_EQ(issuer_.refresh_count(), 0);
}

// Only a definite refusal removes the login; everything that may pass keeps it.
TEST_F(FlowsTest, RefreshFailuresDecideWhetherTheLoginStays) {
  struct Case {
    unsigned status;
    std::string body;
    std::string text;
    bool permanent;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})", "refresh failed: HTTP 400: invalid_grant", true},
      {401, "", "refresh failed: HTTP 401", true},
      {400, R"({"error":"made_up"})", "refresh failed: HTTP 400: unrecognized_oauth_error", true},
      {500, R"({"error":"invalid_grant"})", "refresh failed: HTTP 500: invalid_grant", true},
      {503, R"({"error":"temporarily_unavailable"})", "refresh failed: HTTP 503: temporarily_unavailable", false},
      {502, "<html>", "refresh failed: HTTP 502", false},
      {408, "", "refresh failed: HTTP 408", false},
      {429, R"({"error":"server_error"})", "refresh failed: HTTP 429: server_error", false},
      {403, "<html>proxy</html>", "refresh failed: HTTP 403", false},
      {407, "", "refresh failed: HTTP 407", false},
  };
  auto refresher = dovek_auth::refresh::AuthRefresher::create(issuer_.config(), storage_, rt_.blocking_executor());
  for (const auto& c : cases) {
    ASSERT_TRUE(storage_->save(due_token(issuer_, 10)));
    issuer_.refresh_answer = {c.status, c.body};
    auto r = run(rt_, refresher->refresh_if_needed());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(r.error().permanent(), c.permanent) << c.text;
    EXPECT_EQ(fs::exists(path()), !c.permanent) << c.text;
  }
}

TEST_F(FlowsTest, RevokedLoginIsRemovedButANewerOneSurvives) {
  auto refresher = dovek_auth::refresh::AuthRefresher::create(issuer_.config(), storage_, rt_.blocking_executor());
  ASSERT_TRUE(storage_->save(due_token(issuer_, 10)));
  dovek_http::Client client;
  ASSERT_TRUE(client.send({"POST", issuer_.issuer() + "/oauth2/revoke", {}, "token=refresh-0"}));
  auto r = run(rt_, refresher->refresh_if_needed());
  EXPECT_EQ(r.error().to_string(), "refresh failed: HTTP 400: invalid_grant");
  EXPECT_FALSE(fs::exists(path()));

  // A sign-in lands while the refusal is on its way: the new login is handed out, not deleted.
  StoredToken newer = due_token(issuer_, 3600);
  newer.access_token = "access-new";
  issuer_.refresh_delay = std::chrono::milliseconds(300);
  issuer_.refresh_answer = {400, R"({"error":"invalid_grant"})"};
  ASSERT_TRUE(storage_->save(due_token(issuer_, 10)));
  std::thread signin([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(storage_->save(newer));
  });
  auto kept = run(rt_, refresher->refresh_if_needed());
  signin.join();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->access_token, "access-new");
  EXPECT_EQ(*storage_->load().value(), newer);
}

TEST_F(FlowsTest, TwoTasksShareOneRefresh) {
  issuer_.refresh_delay = std::chrono::milliseconds(200);
  auto refresher = dovek_auth::refresh::AuthRefresher::create(issuer_.config(), storage_, rt_.blocking_executor());
  ASSERT_TRUE(storage_->save(due_token(issuer_, 10)));
  auto a = dovek_async::spawn(rt_.executor(), refresher->refresh_if_needed());
  auto b = dovek_async::spawn(rt_.executor(), refresher->refresh_if_needed());
  EXPECT_EQ(a.wait()->access_token, "access-1");
  EXPECT_EQ(b.wait()->access_token, "access-1");
  EXPECT_EQ(issuer_.refresh_count(), 1);
}

// Two processes refresh the same due login at the same moment: the issuer sees one request and
// both end with the refreshed token.
TEST_F(FlowsTest, OneRefreshSharedByTwoProcesses) {
  issuer_.refresh_delay = std::chrono::milliseconds(300);
  ASSERT_TRUE(storage_->save(due_token(issuer_, 10)));
  int go[2], out[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = ::fork();
    if (kid == 0) {
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(2);
      dovek_async::Runtime rt(1, 1);
      auto storage = std::make_shared<dovek_auth::storage::file::FileStorage>(path());
      auto refresher = dovek_auth::refresh::AuthRefresher::create(issuer_.config(), storage, rt.blocking_executor());
      auto t = dovek_async::spawn(rt.executor(), refresher->refresh_if_needed()).wait();
      std::string line = (t ? t->access_token : "error: " + t.error().to_string()) + "\n";
      if (::write(out[1], line.data(), line.size()) != ssize_t(line.size())) ::_exit(3);
      ::_exit(0);
    }
  }
  ::close(out[1]);
  ASSERT_EQ(::write(go[1], "xx", 2), 2);
  std::string lines;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) lines.append(buf, size_t(n));
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(out[0]);
  EXPECT_EQ(lines, "access-1\naccess-1\n");
  EXPECT_EQ(issuer_.refresh_count(), 1);
}

TEST_F(FlowsTest, DurableRefreshOutlivesItsCaller) {
  issuer_.refresh_delay = std::chrono::milliseconds(300);
  auto refresher = dovek_auth::refresh::AuthRefresher::create(issuer_.config(), storage_, rt_.blocking_executor());
  ASSERT_TRUE(storage_->save(due_token(issuer_, 10)));
  EXPECT_TRUE(run(rt_, refresher->drain()));
  auto caller = dovek_async::spawn(rt_.executor(), refresher->refresh_if_needed_durable());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  caller.abort();
  EXPECT_ANY_THROW(caller.wait());
  EXPECT_TRUE(run(rt_, refresher->drain()));
  EXPECT_EQ(storage_->load().value()->access_token, "access-1");

  // A permanent failure nobody collected is reported once by the next drain.
  issuer_.refresh_answer = {400, R"({"error":"invalid_grant"})"};
  auto forced = dovek_async::spawn(rt_.executor(), refresher->force_refresh_durable("access-1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  forced.abort();
  EXPECT_ANY_THROW(forced.wait());
  auto drained = run(rt_, refresher->drain());
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().to_string(), "refresh failed: HTTP 400: invalid_grant");
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(run(rt_, refresher->drain()));

  // A caller that waits gets its outcome, and drain has nothing left to report.
  issuer_.refresh_answer.reset();
  issuer_.refresh_delay = std::chrono::milliseconds(0);
  ASSERT_TRUE(storage_->save(due_token(issuer_, 10)));
  EXPECT_EQ(run(rt_, refresher->refresh_if_needed_durable())->access_token, "access-3");
  EXPECT_TRUE(run(rt_, refresher->drain()));
}

TEST_F(FlowsTest, ADurableTaskThatEndsAbnormallyAnswersItsWaiter) {
  dovek_auth::refresh::durable::DurableRefreshOwner owner(rt_.blocking_executor());
  std::function<dovek_async::Async<dovek_auth::refresh::Outcome>()> work =
      []() -> dovek_async::Async<dovek_auth::refresh::Outcome> {
    throw std::runtime_error("lost its way");
    co_return std::unexpected(AuthError::cancelled());
  };
  auto r = run(rt_, owner.run_durable(std::move(work)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "refresh failed: durable refresh task failed: lost its way");
  EXPECT_FALSE(r.error().permanent());
  auto drained = run(rt_, owner.drain());
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().to_string().rfind("refresh failed: durable refresh task failed: ", 0), 0u);
}

}  // namespace
