// Refreshing a stored login against a loopback fake issuer: when it is due, what a failure does to
// the stored login, and one refresh shared by tasks and processes.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/durable.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/flows_testing.h"
#include "dovek-auth/refresh.h"
#include "env/environment.h"
#include "fs/file.h"
#include "http/client.h"
#include "process/child.h"

namespace dovek_auth {

namespace {

using dovek_auth::testing_fakes::FakeIssuer;
using dovek_auth::testing_fakes::FlowsTest;
using dovek_auth::testing_fakes::run;

using dovek_auth::AuthError;
using dovek_auth::token::StoredToken;
namespace fs = std::filesystem;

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

// With these set, this binary is a child of OneRefreshSharedByTwoProcesses: it refreshes the
// login in that token file against that issuer before any test runs, and exits.
constexpr const char* kChildTokenFile = "DOVEK_AUTH_TEST_CHILD_TOKEN_FILE";
constexpr const char* kChildIssuer = "DOVEK_AUTH_TEST_CHILD_ISSUER";

class RefreshingChild : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto file_env = dovek_env::Environment::capture_variable(kChildTokenFile);
    const auto issuer_env = dovek_env::Environment::capture_variable(kChildIssuer);
    auto file = file_env.get(kChildTokenFile);
    auto issuer = issuer_env.get(kChildIssuer);
    if (!file || !issuer) return;
    std::string said;
    {
      dovek_async::Runtime rt(1, 1);
      auto storage = std::make_shared<dovek_auth::storage::file::FileStorage>(fs::path(*file));
      auto refresher = dovek_auth::refresh::AuthRefresher::create(
          oauth::OAuthConfig::for_main_account(std::string(*issuer), "velmora-api"), storage, rt.blocking_executor());
      if (!refresher) ::_exit(2);
      if (!dovek_fs::file::write_all(2, "ready\n")) ::_exit(3);
      std::string go;
      if (!dovek_fs::file::LineReader(0).next(go).value_or(0)) ::_exit(4);
      auto t = dovek_async::spawn(rt.executor(), refresher->refresh_if_needed()).wait();
      said = (t ? t->access_token : "error: " + t.error().to_string()) + "\n";
    }
    ::_exit(dovek_fs::file::write_all(2, said) ? 0 : 5);
  }
};
[[maybe_unused]] const auto* const refreshing_child = ::testing::AddGlobalTestEnvironment(new RefreshingChild);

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

// A refusal below 500, or invalid_grant at any status, removes the login; server errors keep it.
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
      {408, "", "refresh failed: HTTP 408", true},
      {429, R"({"error":"server_error"})", "refresh failed: HTTP 429: server_error", true},
      {403, "<html>proxy</html>", "refresh failed: HTTP 403", true},
      {407, "", "refresh failed: HTTP 407", true},
      {499, R"({"error":"temporarily_unavailable"})", "refresh failed: HTTP 499: temporarily_unavailable", true},
      {500, R"({"error":"server_error"})", "refresh failed: HTTP 500: server_error", false},
      {503, R"({"error":["invalid_grant"]})", "refresh failed: HTTP 503", false},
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
// both end with the refreshed token. Each is this test binary started anew (a forked copy of a
// process with threads must not start threads of its own): it says "ready" on its standard error
// (its standard output carries the test runner's banner), refreshes when a line comes on its
// standard input, and then prints the access token it ends with, or the error.
TEST_F(FlowsTest, OneRefreshSharedByTwoProcesses) {
  issuer_.refresh_delay = std::chrono::milliseconds(300);
  ASSERT_TRUE(storage_->save(due_token(issuer_, 10)));
  const auto own = dovek_env::Environment::capture();
  auto vars = own.variables();
  // The child runs its part before any test, whatever share of them the runner was given.
  for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT"}) {
    vars.erase(name);
  }
  vars[kChildTokenFile] = path().string();
  vars[kChildIssuer] = issuer_.issuer();
  dovek_process::Spec spec{.program = fs::read_symlink("/proc/self/exe"),
                           .args = {"--gtest_brief=1", "--gtest_filter=FlowsTest.OneRefreshSharedByTwoProcesses"},
                           .env = dovek_env::Environment(vars, own.home()),
                           .in = dovek_process::Stream::Pipe,
                           .out = dovek_process::Stream::Null,
                           .err = dovek_process::Stream::Pipe};
  std::unique_ptr<dovek_process::Child> kids[2];
  std::optional<dovek_fs::file::LineReader> says[2];
  for (int i = 0; i < 2; ++i) {
    auto kid = dovek_process::spawn(spec);
    ASSERT_TRUE(kid) << kid.error().message();
    kids[i] = std::move(*kid);
    says[i].emplace(kids[i]->err.get());
  }
  std::string line;
  for (auto& said : says) {
    ASSERT_TRUE(said->next(line).has_value());
    ASSERT_EQ(line, "ready\n");
  }
  for (auto& kid : kids) ASSERT_TRUE(dovek_fs::file::write_all(kid->in.get(), "go\n"));
  std::string lines;
  for (auto& said : says) {
    ASSERT_TRUE(said->next(line).has_value());
    lines += line;
  }
  for (auto& kid : kids) EXPECT_EQ(kid->wait(), 0);
  EXPECT_EQ(lines, "access-1\naccess-1\n");
  EXPECT_EQ(issuer_.refresh_count(), 1);
}

// A caller that waited on an event loop of its own thread, gone by the time its finished refresh
// is collected: the collection touches nothing of that loop.
TEST_F(FlowsTest, ARefreshWaitedForOnALoopThatHasEndedIsCollectedLater) {
  auto refresher = dovek_auth::refresh::AuthRefresher::create(issuer_.config(), storage_, rt_.blocking_executor());
  ASSERT_TRUE(storage_->save(due_token(issuer_, 10)));
  for (int round = 0; round < 3; ++round) {
    std::string access;
    std::thread caller([&] {
      dovek_async::run_here([](dovek_auth::refresh::AuthRefresher r, std::string* out) -> dovek_async::Async<void> {
        auto op = r.refresh_if_needed_durable();
        auto got = co_await std::move(op);
        if (got) *out = got->access_token;
      }(*refresher, &access));
    });
    caller.join();
    EXPECT_FALSE(access.empty());
    EXPECT_TRUE(run(rt_, refresher->drain()));
    ASSERT_TRUE(storage_->save(due_token(issuer_, 10)));
  }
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

// A pool of one thread runs the durable task; a drain that starts while it still waits must not
// take that thread from it.
TEST_F(FlowsTest, ADrainWaitsForATaskOnAPoolOfOneThread) {
  dovek_async::Runtime small(1, 1);
  dovek_auth::refresh::durable::DurableRefreshOwner owner(small.blocking_executor());
  std::function<dovek_async::Async<dovek_auth::refresh::Outcome>()> work =
      []() -> dovek_async::Async<dovek_auth::refresh::Outcome> {
    auto nap = dovek_async::sleep_for(std::chrono::milliseconds(100));
    co_await std::move(nap);
    co_return std::unexpected(AuthError::cancelled());
  };
  auto caller = dovek_async::spawn(small.executor(), owner.run_durable(std::move(work)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  caller.abort();
  EXPECT_ANY_THROW(caller.wait());
  (void)run(small, owner.drain());
  EXPECT_EQ(owner.running(), 0u);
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

// The file storage, noting for every read of the login whether it ran on an event loop.
class LoopNotingStorage final : public dovek_auth::storage::TokenStorage {
 public:
  explicit LoopNotingStorage(std::shared_ptr<dovek_auth::storage::TokenStorage> inner) : inner_(std::move(inner)) {}
  std::string describe() const override { return inner_->describe(); }
  std::expected<std::optional<StoredToken>, AuthError> load() const override {
    {
      std::lock_guard lock(mu_);
      reads_on_loop_.push_back(dovek_async::current_loop().has_value());
    }
    return inner_->load();
  }
  std::expected<void, AuthError> save(const StoredToken& token) const override { return inner_->save(token); }
  std::expected<void, AuthError> remove() const override { return inner_->remove(); }
  std::expected<bool, AuthError> save_if_unchanged(const StoredToken& expected,
                                                   const StoredToken& replacement) const override {
    return inner_->save_if_unchanged(expected, replacement);
  }
  std::expected<bool, AuthError> delete_if_unchanged(const StoredToken& expected) const override {
    return inner_->delete_if_unchanged(expected);
  }
  std::expected<std::unique_ptr<dovek_auth::storage::RefreshLockGuard>, AuthError> lock_refresh() const override {
    return inner_->lock_refresh();
  }
  std::expected<bool, AuthError> delete_if_unparsable() const override { return inner_->delete_if_unparsable(); }
  // Whether each read since the last call ran on a loop.
  std::vector<bool> take_reads() const {
    std::lock_guard lock(mu_);
    return std::exchange(reads_on_loop_, {});
  }

 private:
  std::shared_ptr<dovek_auth::storage::TokenStorage> inner_;
  mutable std::mutex mu_;
  mutable std::vector<bool> reads_on_loop_;
};

// Asked on a loop, the refresher reads the stored login on its blocking pool, whether the login
// is fresh, due or forced: a slow file system under the home must not hold the loop.
TEST_F(FlowsTest, ReadsTheStoredLoginOffTheLoopThatAsks) {
  auto noting = std::make_shared<LoopNotingStorage>(storage_);
  auto refresher = dovek_auth::refresh::AuthRefresher::create(issuer_.config(), noting, rt_.blocking_executor());
  ASSERT_TRUE(refresher);
  struct Case {
    const char* name;
    int64_t expires_in;
    bool forced;
    const char* access;
  };
  const Case cases[] = {
      {"fresh", 3600, false, "access-0"},
      {"due", 10, false, "access-1"},
      {"forced", 3600, true, "access-2"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(storage_->save(due_token(issuer_, c.expires_in, c.forced ? "refresh-1" : "refresh-0")));
    if (c.forced) {
      StoredToken current = storage_->load().value().value();
      current.access_token = "access-1";
      ASSERT_TRUE(storage_->save(current));
    }
    auto got = c.forced ? run(rt_, refresher->force_refresh("access-1")) : run(rt_, refresher->refresh_if_needed());
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->access_token, c.access) << c.name;
    const auto reads = noting->take_reads();
    EXPECT_FALSE(reads.empty()) << c.name;
    EXPECT_EQ(std::count(reads.begin(), reads.end(), true), 0) << c.name << ": the login was read on the loop";
  }
}

}  // namespace

}  // namespace dovek_auth
