/*
 * Plays both outer parties of a sign-in over loopback HTTP. In the browser flow authorize stores a
 * challenge and redirect address under a new code, FakeBrowser carries that code to the callback,
 * and the token endpoint checks it against what was stored. The device and refresh grants end in
 * the same issue() call, steered by the public knobs. Handlers guard the pending codes and revoked
 * tokens with mu_, while the refresh counter is atomic so that it can move outside the lock.
 */
#include "dovek-auth/fake_issuer_testing.h"

#include <thread>

#include "formats/url.h"
#include "http/client.h"

namespace dovek_auth::testing_fakes {

using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

// A repeated key keeps its last value. Callers read with [], so a missing field is an empty string
// and simply fails their comparisons.
std::map<std::string, std::string> form_of(std::string_view body) {
  std::map<std::string, std::string> m;
  for (auto& [k, v] : dovek_formats::parse_form(body)) m[k] = v;
  return m;
}

HttpResponse json(unsigned status, std::string body) {
  return HttpResponse::text(status, std::move(body), "application/json");
}

std::string jwt(std::string_view payload) {
  // Only the middle part varies; the last is fixed text, so a reader that checked signatures would
  // refuse this token.
  return "eyJhbGciOiJub25lIn0." + dovek_auth::pkce::base64url(payload) + ".sig";
}

token::StoredToken FakeIssuer::fresh_login(std::string access, std::string refresh) const {
  token::StoredToken t;
  t.access_token = std::move(access);
  t.refresh_token = std::move(refresh);
  t.expires_at.secs_since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  t.issuer = issuer();
  t.audience = "velmora-api";
  t.subject = "user-1";
  return t;
}

FakeIssuer::FakeIssuer() {
  server_.on("GET", "/oauth2/auth", [this](const HttpRequest& r) { return authorize(r); });
  server_.on("POST", "/oauth2/token", [this](const HttpRequest& r) { return token(r); });
  server_.on("POST", "/oauth2/device/auth", [this](const HttpRequest& r) { return device(r); });
  server_.on("POST", "/oauth2/revoke", [this](const HttpRequest& r) {
    std::lock_guard lock(mu_);
    // Any token is accepted, known or not; the set is consulted only by the refresh grant.
    revoked_.insert(form_of(r.body)["token"]);
    return HttpResponse::text(200, "");
  });
  server_.on("GET", "/userinfo", [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    return json(userinfo_status, userinfo_body);
  });
}

// Called with mu_ held on each path, so it must not lock again: std::mutex is not recursive. The
// values go into the JSON unescaped and must hold no quotes or backslashes.
HttpResponse FakeIssuer::issue(const std::string& access, std::optional<std::string> refresh) {
  std::string body = R"({"access_token":")" + access + R"(","expires_in":3600,"token_type":"bearer")";
  if (refresh) body += R"(,"refresh_token":")" + *refresh + "\"";
  if (!id_token_claims.empty()) body += R"(,"id_token":")" + jwt(id_token_claims) + "\"";
  return json(200, body + "}");
}

HttpResponse FakeIssuer::authorize(const HttpRequest& r) {
  // Without a '?' find gives npos, and npos + 1 wraps to 0, so the whole target is parsed as a
  // form and the checks below answer 400.
  auto q = form_of(r.target.substr(r.target.find('?') + 1));
  if (q["response_type"] != "code" || q["code_challenge_method"] != "S256" || q["client_id"] != "velmora-dovek")
    return json(400, R"({"error":"invalid_request"})");
  std::lock_guard lock(mu_);
  std::string code = "code-" + std::to_string(++codes_);
  pending_codes_[code] = {q["code_challenge"], q["redirect_uri"]};
  HttpResponse res = HttpResponse::text(302, "");
  res.headers.push_back({"Location", q["redirect_uri"] + "?code=" + code + "&state=" + q["state"]});
  return res;
}

HttpResponse FakeIssuer::token(const HttpRequest& r) {
  auto f = form_of(r.body);
  if (f["client_id"] != "velmora-dovek") return json(401, R"({"error":"invalid_client"})");
  // The reference stays good although later f[...] lookups may insert, because std::map does not
  // move its elements.
  const std::string& grant = f["grant_type"];
  if (grant == "authorization_code") {
    std::lock_guard lock(mu_);
    auto it = pending_codes_.find(f["code"]);
    if (it == pending_codes_.end() || it->second.second != f["redirect_uri"] ||
        dovek_auth::pkce::Pkce::challenge_of(f["code_verifier"]) != it->second.first)
      return json(400, R"({"error":"invalid_grant"})");
    // A code works once: a second exchange finds nothing and gets invalid_grant. A failed attempt
    // returns earlier and leaves the code usable.
    pending_codes_.erase(it);
    return issue("access-browser", "refresh-browser");
  }
  if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
    if (f["device_code"] != "dev-code") return json(400, R"({"error":"invalid_grant"})");
    std::lock_guard lock(mu_);
    if (device_slow_down) {
      // Clears itself, so slow_down is answered once and uses up none of the pending polls.
      device_slow_down = false;
      return json(400, R"({"error":"slow_down"})");
    }
    // The old value is compared: starting from 1, the first poll sees 1 and is told to wait, the
    // second sees 0 and gets the token.
    if (device_pending_polls-- > 0) return json(400, R"({"error":"authorization_pending"})");
    return issue("access-device", "refresh-device");
  }
  if (grant == "refresh_token") {
    // Numbered on arrival, so overlapping refreshes get different tokens and refused ones count
    // too; the third request yields access-3.
    int n = ++refreshes_;
    // Sleeps before taking the lock, so a slow refresh does not hold up the other endpoints.
    std::this_thread::sleep_for(refresh_delay.load());
    std::lock_guard lock(mu_);
    // A set answer wins over the revocation check and the normal token.
    if (refresh_answer) return json(refresh_answer->first, refresh_answer->second);
    if (revoked_.count(f["refresh_token"])) return json(400, R"({"error":"invalid_grant"})");
    std::string next_refresh = "refresh-" + std::to_string(n);
    return issue("access-" + std::to_string(n), rotate_refresh_token ? std::optional(next_refresh) : std::nullopt);
  }
  return json(400, R"({"error":"unsupported_grant_type"})");
}

HttpResponse FakeIssuer::device(const HttpRequest& r) {
  auto f = form_of(r.body);
  if (f["scope"].find("offline_access") == std::string::npos) return json(400, R"({"error":"invalid_scope"})");
  return json(200, R"({"device_code":"dev-code","user_code":"ABCD-EFGH","verification_uri":")" + issuer() +
                       R"(/device","verification_uri_complete":")" + issuer() +
                       R"(/device?user_code=ABCD-EFGH","expires_in":60,"interval":0})");
}

oauth::BrowserOpener FakeBrowser::opener() {
  return [this](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    std::lock_guard lock(mu_);
    // Followed on another thread so that the opener returns at once; a caller that serves the
    // callback only afterwards would otherwise wait for itself. The URL is copied because the
    // reference may end with the call.
    visits_.emplace_back([this, url] {
      dovek_http::Client client;
      auto auth = client.send({"GET", url, {}, ""});
      if (!auth) return;
      auto location = auth->header("Location");
      if (!location) return;
      auto cb = client.send({"GET", rewrite_callback(*location), {}, ""});
      if (!cb) return;
      callback_body = cb->text().value_or("");
      // Stored last: a test that sees a non-zero status can read the body written before it. A
      // visit that fails earlier leaves the status at 0.
      callback_status = cb->status();
    });
    return {};
  };
}

FakeBrowser::~FakeBrowser() {
  // Joining under the lock cannot deadlock on mu_, since the visiting threads do not take it.
  std::lock_guard lock(mu_);
  for (auto& t : visits_) t.join();
}

}  // namespace dovek_auth::testing_fakes
