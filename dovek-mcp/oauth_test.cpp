// OAuth of remote MCP servers against a loopback issuer: the discovery-time refresh, the
// provider's fresh and forced tokens, and what a refusal of the token endpoint does.

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-auth/token.h"
#include "dovek-mcp/discovery.h"
#include "dovek-mcp/oauth.h"
#include "log/log.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace dovek_mcp::oauth {
namespace {

namespace fs = std::filesystem;
using dovek_auth::token::StoredToken;
using dovek_config::mcp::ResolvedMcpServerConfig;
using dovek_config::mcp::ResolvedMcpTransport;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

// Each test gets its own loopback issuer, runtime and temporary home, so stored logins and request
// counts never carry over between tests.
class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // posts_ goes up before the status is looked at, so refused and failing requests count too.
    // The granted answer carries no refresh token.
    issuer_.on("POST", "/oauth2/token", [this](const HttpRequest&) {
      ++posts_;
      if (status_ >= 500 || status_ == 429)
        return HttpResponse::text(status_, R"({"error":"temporarily_unavailable"})", "application/json");
      if (status_ != 200) return HttpResponse::text(status_, R"({"error":"invalid_grant"})", "application/json");
      return HttpResponse::text(200, R"({"access_token":"fresh","expires_in":3600})", "application/json");
    });
  }
  // The two trailing slashes are deliberate input: the handler is registered at "/oauth2/token",
  // so a request reaches it only if they are trimmed when the token URL is built.
  std::string issuer() const { return issuer_.base_url() + "//"; }
  // `expires_in` is in seconds from now and may be negative. The sum is done in signed arithmetic
  // and converted back afterwards, so with now at 1000, login(-30) expires at 970, already in the
  // past.
  StoredToken login(int64_t expires_in, std::optional<std::string> refresh = "r-1") const {
    StoredToken t;
    t.access_token = "old";
    t.refresh_token = std::move(refresh);
    auto now = dovek_auth::token::now();
    t.expires_at = {uint64_t(int64_t(now.secs_since_epoch) + expires_in), 0};
    t.issuer = issuer();
    t.audience = "aud";
    return t;
  }
  // The bearer token is left empty and an OAuth block is set, so a token found in this config
  // later was put there by the refresh.
  ResolvedMcpServerConfig remote() const {
    ResolvedMcpServerConfig cfg;
    cfg.transport.value = ResolvedMcpTransport::StreamableHttp{
        "https://mcp.example/mcp", {}, {}, dovek_config::mcp::ResolvedMcpOAuth{"aud", "client", {"a", "b"}}};
    return cfg;
  }
  // `resolved` is passed by reference because refresh edits it in place: it fills in bearer tokens
  // and takes out the servers that cannot start. The test thread blocks in wait() until that is
  // done.
  DiscoveryPrep discover(dovek_config::mcp::ResolvedMcpServers& resolved) {
    return dovek_async::spawn(rt_.executor(), refresh(resolved, state_.path(), issuer(), rt_.blocking_executor()))
        .wait();
  }

  dovek_testing::HttpServer issuer_;
  int posts_ = 0;
  // The status the issuer answers with; a test sets it before the step that triggers the request.
  unsigned status_ = 200;
  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir state_;
};

TEST_F(OAuthTest, Settings) {
  // Both trailing slashes of the issuer go, and the scopes are joined with one space.
  auto cfg = oauth_config("https://issuer.example//", {"aud", "client", {"a", "b"}});
  EXPECT_EQ(cfg.scope, "a b");
  EXPECT_EQ(cfg.token_url(), "https://issuer.example/oauth2/token");
  EXPECT_EQ(std::dynamic_pointer_cast<dovek_auth::storage::file::FileStorage>(storage_for("/s", "docs"))->path(),
            fs::path("/s/mcp-auth/docs.json"));

  // take_for uses up the entry. The first call finds "r" among the providers and gives OAuth; the
  // second no longer finds it and falls back to Configured. A null provider is enough here because
  // only its presence is looked at.
  manager::DiscoveryAuth auth;
  auth.providers.emplace();
  auth.providers->emplace("r", nullptr);
  EXPECT_TRUE(auth.take_for("r", remote()).is_oauth());
  EXPECT_TRUE(std::holds_alternative<connection::ConnectionAuth::Configured>(auth.take_for("r", remote()).value));
  // A server with its own token and no OAuth block gets that token as a fixed bearer, although
  // `auth` has no entry for it.
  ResolvedMcpServerConfig fixed;
  fixed.transport.value = ResolvedMcpTransport::StreamableHttp{"https://x", "tok", {}, {}};
  EXPECT_TRUE(std::holds_alternative<connection::ConnectionAuth::FixedBearer>(auth.take_for("f", fixed).value));
}

TEST_F(OAuthTest, DiscoveryRefreshByStoredLogin) {
  // `bearer` is compared only for a ready server; `file_kept` tells whether a login file exists
  // afterwards, so it is false for "none", which never had one.
  struct Case {
    std::string name;
    std::optional<StoredToken> stored;
    unsigned status;
    std::string outcome;  // ready, login, failed
    std::optional<std::string> bearer;
    int posts;
    bool file_kept;
  };
  // An hour of validity needs no request, while 30 seconds left already counts as due. A refusal
  // deletes the stored login, so the user must log in again; an outage keeps it, so a later
  // refresh can still succeed.
  const Case cases[] = {
      {"fresh", login(3600), 200, "ready", "old", 0, true},
      {"due", login(30), 200, "ready", "fresh", 1, true},
      // A due login without a refresh token is used as it is.
      {"stale", login(-30, std::nullopt), 200, "ready", "old", 0, true},
      {"none", std::nullopt, 200, "login", std::nullopt, 0, false},
      {"refused", login(30), 400, "login", std::nullopt, 1, false},
      {"outage", login(30), 503, "failed", std::nullopt, 1, true},
      // Every answer below 500 refuses the login, a rate limit too.
      {"limited", login(30), 429, "login", std::nullopt, 1, false},
  };
  for (const auto& k : cases) {
    // The fixture is shared by all rows, so the counter starts again for each. The row's name
    // doubles as the server name, which gives each row a login file of its own.
    posts_ = 0;
    status_ = k.status;
    auto storage = storage_for(state_.path(), k.name);
    if (k.stored) {
      ASSERT_TRUE(storage->save(*k.stored));
    }
    dovek_config::mcp::ResolvedMcpServers resolved;
    resolved.servers.emplace(k.name, remote());
    auto prep = discover(resolved);
    // "ready" is only what remains when neither set names the server, so the block below confirms
    // it by the provider and the token.
    std::string outcome = prep.needs_login.contains(k.name) ? "login"
                          : prep.failed.contains(k.name)    ? "failed"
                                                            : "ready";
    EXPECT_EQ(outcome, k.outcome) << k.name;
    EXPECT_EQ(posts_, k.posts) << k.name;
    // A ready server needs both: the token in its config for the first connection and a provider
    // for later ones. The other outcomes must remove it from `resolved`, or it would be started
    // without a login.
    if (k.outcome == "ready") {
      ASSERT_TRUE(prep.auth.providers && prep.auth.providers->contains(k.name)) << k.name;
      const auto& http = std::get<ResolvedMcpTransport::StreamableHttp>(resolved.servers.at(k.name).transport.value);
      EXPECT_EQ(http.bearer_token, k.bearer) << k.name;
    } else {
      EXPECT_FALSE(resolved.servers.contains(k.name)) << k.name;
    }
    EXPECT_EQ(fs::exists(state_.path() / "mcp-auth" / (k.name + ".json")), k.file_kept) << k.name;
  }
}

// A server whose refresh failed is one of the unavailable servers: it is reported as each of them
// is, with the refresh's reason, and recorded as not running; nothing connects to it.
TEST_F(OAuthTest, ServerWhoseRefreshFailedIsReportedAsUnavailable) {
  status_ = 503;
  // 30 seconds left make the refresh due, so discovery does ask the issuer and meets the 503.
  ASSERT_TRUE(storage_for(state_.path(), "outage")->save(login(30)));
  dovek_config::mcp::ResolvedMcpServers resolved;
  resolved.servers.emplace("outage", remote());
  // The capture has to exist before discovery runs, since the warning is logged during it.
  dovek_log::Capture capture;
  manager::StartContext ctx{.log_dir = state_.path() / "logs" / "mcp",
                            .working_dir = state_.path(),
                            .program_env = dovek_env::Environment({}, {}),
                            .blocking = std::make_shared<const dovek_async::Executor>(rt_.blocking_executor())};
  auto m = dovek_async::spawn(rt_.executor(),
                              manager::discover_servers(std::move(resolved), state_.path(), issuer(), std::move(ctx)))
               .wait();
  std::vector<dovek_log::Event> unavailable;
  // Filtered by target so that log lines of other components do not change the count of one.
  for (const auto& e : capture.events())
    if (e.target == "dovek_mcp::manager") unavailable.push_back(e);
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].level, dovek_log::Level::Warn);
  EXPECT_EQ(unavailable[0].message,
            "MCP server config could not be resolved; tools will be absent until velmora restart");
  EXPECT_EQ(unavailable[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                       {"server", "outage"}, {"error", "OAuth refresh failed; retry later"}}));
  // The state keeps the same reason as the log line, without the server's name in front; the
  // provider's own message in ProviderCredentials has it.
  const auto* failed = std::get_if<manager::ServerState::Failed>(&m.servers.at("outage").value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, "OAuth refresh failed; retry later");
}

TEST_F(OAuthTest, ProviderCredentials) {
  // The test and the refresher share this storage, so each save() below changes what the provider
  // reads next.
  auto storage = storage_for(state_.path(), "srv");
  auto refresher = dovek_auth::refresh::AuthRefresher::create(oauth_config(issuer(), {"aud", "client", {"a"}}), storage,
                                                              rt_.blocking_executor());
  ASSERT_TRUE(refresher);
  ServerOAuth provider("srv", std::make_shared<dovek_auth::refresh::AuthRefresher>(std::move(*refresher)));
  // `stale` is the token a server has just rejected, or nullopt for an ordinary request. Token and
  // error message are folded into one string so that either can be compared directly.
  auto credential = [&](std::optional<std::string> stale) {
    auto r = dovek_async::spawn(rt_.executor(), provider.credential(std::move(stale))).wait();
    return r ? *r : r.error().message();
  };
  ASSERT_TRUE(storage->save(login(3600)));
  EXPECT_EQ(credential(std::nullopt), "old");
  // A rejected token that is no longer the stored one is not refreshed again.
  EXPECT_EQ(credential("older"), "old");
  EXPECT_EQ(posts_, 0);
  // The rejected token is the stored one, so a refresh is forced although the login has an hour
  // left.
  EXPECT_EQ(credential("old"), "fresh");
  EXPECT_EQ(posts_, 1);

  status_ = 503;
  // Makes "old" the stored token again; otherwise the stale value below would not match it and no
  // refresh would be tried.
  ASSERT_TRUE(storage->save(login(3600)));
  EXPECT_EQ(credential("old"), "MCP server 'srv' OAuth refresh failed; retry later");
  // Without a refresh token nothing can be renewed, so the answer asks for a login instead of a
  // later retry, even with the issuer still at 503.
  ASSERT_TRUE(storage->save(login(3600, std::nullopt)));
  EXPECT_EQ(credential("old"),
            "MCP server 'srv' requires authentication. Run `velmora mcp login srv` or authenticate from `/mcp`.");
}

}  // namespace
}  // namespace dovek_mcp::oauth
