/*
 * Tests the account check for sessions and the choice of the import owner against a scripted
 * connection. The fixture runs coroutines on a small runtime and blocks the test thread for their
 * result. Tests steer the outcome by changing the account that the fake credentials name, then
 * look at the result and at the counters.
 */
#include "dovek-app-server/api/imports.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/external.h"
#include "dovek-app-server/api/identity_testing.h"
#include "testing/temp_home.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
namespace imports = dovek_app_server::api::imports;
namespace external = dovek_app_server::api::external;
using dovek_app_server::api::identity::test_support::FakeConnection;
using Kind = imports::InstalledThread::Kind;

class AccountChecksTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the folder must exist before its path becomes the
  // state root, and the runtime comes before the connection. They are destroyed in reverse, so the
  // connection goes before the runtime whose executor it holds.
  AccountChecksTest() : rt_(1, 1), connection_(*dovek_config::paths::Paths::from_root(dir_.path())) {
    connection_.blocking_ = rt_.blocking_executor();
    connection_.config_.model_providers["local"] = {dovek_config::ModelProviderKind::Ollama, "http://127.0.0.1:1"};
    // The configuration is written under the state root as well as set on the connection, so both
    // places name the same providers.
    EXPECT_TRUE(dovek_config::Config::save(connection_.config_, connection_.paths_));
  }
  template <class T>
  T run(dovek_async::Async<T> task) {
    // Blocks the test thread until the task has ended on the runtime, so later reads of the fakes
    // see its effects.
    return dovek_async::spawn(rt_.executor(), std::move(task)).wait();
  }

  dovek_testing::TempDir dir_;
  dovek_async::Runtime rt_;
  FakeConnection connection_;
};

TEST_F(AccountChecksTest, SessionAccount) {
  auto& credentials = connection_.credentials_;
  credentials.account = "iss\nme";
  EXPECT_TRUE(run(external::check_session_account(credentials, {.engine = external::Engine::Own, .account = "x"})));
  EXPECT_EQ(credentials.asked, 0) << "an own-engine session never asks the credential provider";
  EXPECT_TRUE(
      run(external::check_session_account(credentials, {.engine = external::Engine::External, .account = "iss\nme"})));
  auto other =
      run(external::check_session_account(credentials, {.engine = external::Engine::External, .account = "iss\nyou"}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(other.error().message, "This session belongs to another account");
  // From here the fake provider fails every request, so the same account that passed above now
  // gives an internal error instead of a mismatch.
  credentials.account.reset();
  auto failed =
      run(external::check_session_account(credentials, {.engine = external::Engine::External, .account = "iss\nme"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(failed.error().message, "credential provider failed: parent gone");
}

TEST_F(AccountChecksTest, ImportOwnerRows) {
  // Code 0 marks a row that succeeds, and `want` is then the owner; with another code `want` is
  // the error message. The row on the keyless provider has no current credential and still
  // succeeds, so its account cannot come from the fake provider. The row with the removed provider
  // has a matching account, which shows that resolving the provider comes before the account
  // comparison.
  const struct {
    const char* name;
    imports::InstalledThread installed;
    std::optional<std::string> current;  // the current credential's account
    int code;
    std::string want;
  } cases[] = {
      {"no thread: the configured provider's account", {}, "iss\nme", 0, "iss\nme"},
      {"no thread, no credential", {}, std::nullopt, 6, "credential provider failed: parent gone"},
      {"own thread of the same account", {Kind::Own, "velmora", "iss\nme"}, "iss\nme", 0, "iss\nme"},
      {"own thread after a sign-in as another account",
       {Kind::Own, "velmora", "iss\nme"},
       "iss\nyou",
       7,
       "This host's sign-in changed; reopen the conversation"},
      {"own thread on a keyless provider", {Kind::Own, "local", "local:local"}, std::nullopt, 0, "local:local"},
      {"own thread on a provider gone from config.toml",
       {Kind::Own, "removed", "iss\nme"},
       "iss\nme",
       6,
       "The model provider is unavailable"},
      {"external thread of the account", {Kind::External, "", "iss\nme"}, "iss\nme", 0, "iss\nme"},
      {"external thread of another account",
       {Kind::External, "", "iss\nyou"},
       "iss\nme",
       3,
       "This session belongs to another account"},
  };
  for (const auto& c : cases) {
    connection_.credentials_.account = c.current;
    // Reset for each row, so the count tells what this one call did.
    int abandoned = 0;
    auto got = run(imports::begin_import(connection_, c.installed, [&]() -> dovek_async::Async<void> {
      ++abandoned;
      co_return;
    }));
    if (c.code == 0) {
      // A failure is shown as its message in angle brackets, so an unexpected error appears in the
      // test output instead of an empty value.
      EXPECT_EQ(got.value_or("<" + (got ? "" : got.error().message) + ">"), c.want) << c.name;
      EXPECT_EQ(abandoned, 0) << c.name << ": imports are left as they are";
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(static_cast<int>(got.error().code), c.code) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
      EXPECT_EQ(abandoned, 1) << c.name << ": the pending imports end with the failure";
    }
  }
}

}  // namespace

}  // namespace dovek_app_server::api
