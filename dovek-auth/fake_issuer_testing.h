#pragma once

// Test fakes of sign-in: a loopback OpenID issuer (authorization code with PKCE, device code,
// refresh, revocation, userinfo) and a browser that follows the authorization redirect to the
// loopback callback.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dovek-auth/browser.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/token.h"
#include "testing/http_server.h"

namespace dovek_auth::testing_fakes {

std::map<std::string, std::string> form_of(std::string_view body);
dovek_testing::HttpResponse json(unsigned status, std::string body);
// An unsigned token carrying `payload` as its claims.
std::string jwt(std::string_view payload);

class FakeIssuer {
 public:
  FakeIssuer();

  std::string issuer() const { return server_.base_url(); }
  oauth::OAuthConfig config() const { return oauth::OAuthConfig::for_main_account(issuer(), "velmora-api"); }
  dovek_testing::HttpServer& server() { return server_; }
  int refresh_count() const { return refreshes_.load(); }
  // A stored login of user-1 that this issuer gave, good for another hour.
  token::StoredToken fresh_login(std::string access, std::string refresh) const;

  // Knobs, set before the flow runs.
  std::string id_token_claims = R"({"sub":"user-1","email":"user@example.com"})";
  unsigned userinfo_status = 200;
  std::string userinfo_body = R"({"sub":"user-1","email":"user@example.com"})";
  bool device_slow_down = false;
  std::optional<std::pair<unsigned, std::string>> refresh_answer;  // instead of a token
  // Atomic: a test whose clients are other processes sets these with nothing else ordering the
  // write before the server's thread reads them.
  std::atomic<std::chrono::milliseconds> refresh_delay{std::chrono::milliseconds(0)};
  std::atomic<int> device_pending_polls{1};  // answers "authorization_pending" before the token
  bool rotate_refresh_token = true;

 private:
  dovek_testing::HttpResponse issue(const std::string& access, std::optional<std::string> refresh);
  dovek_testing::HttpResponse authorize(const dovek_testing::HttpRequest& r);
  dovek_testing::HttpResponse token(const dovek_testing::HttpRequest& r);
  dovek_testing::HttpResponse device(const dovek_testing::HttpRequest& r);

  dovek_testing::HttpServer server_;
  std::mutex mu_;
  int codes_ = 0;
  std::map<std::string, std::pair<std::string, std::string>> pending_codes_;
  std::set<std::string> revoked_;
  std::atomic<int> refreshes_{0};
};

// A browser that goes to the authorization page, follows its redirect to the callback and
// records the page it was shown.
// Each opened URL is followed on a thread of its own, which the browser joins when destroyed: a
// test may end as soon as the flow has its code, while the browser still reads the callback page.
struct FakeBrowser {
  FakeBrowser() = default;
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;
  ~FakeBrowser();

  std::vector<std::string> opened;
  // Set once the callback page is read, after callback_body.
  std::atomic<unsigned> callback_status{0};
  std::string callback_body;
  std::function<std::string(std::string)> rewrite_callback = [](std::string u) { return u; };

  oauth::BrowserOpener opener();

 private:
  std::mutex mu_;
  std::vector<std::thread> visits_;
};

}  // namespace dovek_auth::testing_fakes
