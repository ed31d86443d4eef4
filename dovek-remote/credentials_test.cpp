#include "dovek-remote/credentials.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/error.h"

namespace dovek_remote::credentials {
namespace {

using dovek_runtime::credentials::AccessCredential;

// The machine's sign-in, switched between accounts by the test.
class Machine final : public dovek_runtime::credentials::CredentialProvider {
 public:
  dovek_async::Async<std::expected<AccessCredential, dovek_runtime::Error>> credential(
      std::optional<std::string> stale) const override {
    std::lock_guard lock(mu);
    stales.push_back(stale);
    if (!account) co_return std::unexpected(dovek_runtime::Error::auth(dovek_auth::error::AuthError::not_logged_in()));
    co_return AccessCredential{"token-" + *account, *account, std::nullopt};
  }
  dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override {
    std::lock_guard lock(mu);
    return account;
  }

  mutable std::mutex mu;
  std::optional<std::string> account;
  mutable std::vector<std::optional<std::string>> stales;
};

class HostCredentialsTest : public ::testing::Test {
 protected:
  std::expected<AccessCredential, dovek_runtime::Error> ask(std::optional<std::string> stale = std::nullopt) {
    return dovek_async::spawn(rt.executor(), host.credential(std::move(stale))).wait();
  }
  void sign_in(std::optional<std::string> account) {
    std::lock_guard lock(machine->mu);
    machine->account = std::move(account);
  }
  static bool changed_accounts(const std::expected<AccessCredential, dovek_runtime::Error>& r) {
    return !r && r.error().as_auth() &&
           r.error().as_auth()->kind() == dovek_auth::error::AuthError::Kind::AccountChanged;
  }

  dovek_async::Runtime rt{1, 1};
  std::shared_ptr<Machine> machine = std::make_shared<Machine>();
  HostCredentials host{machine};
};

TEST_F(HostCredentialsTest, PinsTheFirstAccountAndRefusesEveryOther) {
  EXPECT_FALSE(ask());  // not signed in: the pin stays unset
  sign_in("iss\nA");
  EXPECT_EQ(host.signed_in_account(), std::nullopt);
  auto first = ask("old-token");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token, "token-iss\nA");
  EXPECT_EQ(host.signed_in_account(), "iss\nA");
  EXPECT_EQ(machine->stales.back(), "old-token");

  for (const char* other : {"iss\nB", "iss\na"}) {
    sign_in(other);
    EXPECT_TRUE(changed_accounts(ask())) << other;
    EXPECT_EQ(host.signed_in_account(), std::nullopt);
  }
  sign_in("iss\nA");
  EXPECT_TRUE(ask());
  EXPECT_EQ(host.signed_in_account(), "iss\nA");
}

}  // namespace
}  // namespace dovek_remote::credentials
