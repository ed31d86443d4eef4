#pragma once

// A connection for the tests of the identity functions and their callers: its configuration, a
// state root, scripted credentials and the interactive flag, all set by the test.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-runtime/credentials.h"

namespace dovek_app_server::api::identity::test_support {

// The account a test may change while a task of the runtime still asks for a credential.
class TestAccount {
 public:
  TestAccount& operator=(std::optional<std::string> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    return *this;
  }
  void reset() { *this = std::nullopt; }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  operator std::optional<std::string>() const { return get(); }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;
};

class FakeCredentials : public dovek_runtime::credentials::CredentialProvider {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string> stale) const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override;
  std::optional<std::string> signed_in_account() const override { return signed_in; }

  TestAccount account;                   // what a credential names; none: the provider fails
  std::optional<std::string> signed_in;  // the signed-in account without network traffic
  // Asked from the runtime's threads, read by the test.
  mutable std::atomic<int> asked = 0;
};

class FakeConnection : public Connection {
 public:
  explicit FakeConnection(dovek_config::paths::Paths paths) : paths_(std::move(paths)) {}
  dovek_config::Config config() const override { return config_; }
  const dovek_config::paths::Paths& paths() const override { return paths_; }
  const dovek_runtime::credentials::CredentialProvider& credentials() const override { return credentials_; }
  bool interactive() const override { return interactive_; }
  const dovek_async::Executor& blocking() const override { return blocking_; }

  dovek_config::Config config_;
  dovek_config::paths::Paths paths_;
  FakeCredentials credentials_;
  bool interactive_ = true;
  dovek_async::Executor blocking_;  // the test's runtime's pool
};

// Accepts every effort and serving mode as asked.
class AcceptingRules : public SettingsRules {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<ReasoningEffort>, dovek_protocol::v1::Error>>
  check_reasoning_effort(const RuleTarget& target, std::optional<ReasoningEffort> effort) const override;
  [[nodiscard]] dovek_async::Async<std::expected<Speed, dovek_protocol::v1::Error>> check_serving_mode(
      const RuleTarget& target, Speed mode) const override;
};

}  // namespace dovek_app_server::api::identity::test_support
