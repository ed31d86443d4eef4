#pragma once

// A scripted credential provider for the runtime's tests, apart from the turn fakes so that a
// test of credentials alone does not parse the turn headers. Compiled in runtime_testing.cpp,
// the one shared test source that other components' tests link too.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-runtime/credentials.h"

namespace dovek_runtime::test_support {

// Answers the scripted credentials first, then "tok-<n>" (n counting every request) for
// `account`; records the stale token of each request. With `hang`, a request waits until it is
// abandoned.
class ScriptedCredentials : public credentials::CredentialProvider {
 public:
  explicit ScriptedCredentials(std::string account) : account_(std::move(account)) {}
  [[nodiscard]] dovek_async::Async<std::expected<credentials::AccessCredential, Error>> credential(
      std::optional<std::string> stale) const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> drain() const override;
  std::optional<std::string> signed_in_account() const override { return account_; }

  void push(std::string token, std::string account);
  void set_account(std::string account);
  std::vector<std::optional<std::string>> requests() const;
  // Blocks until `n` requests have arrived.
  void wait_for_requests(size_t n) const;

  std::atomic<bool> hang{false};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable asked_;
  std::string account_;
  mutable std::deque<std::expected<credentials::AccessCredential, Error>> script_;
  mutable std::vector<std::optional<std::string>> requests_;
};

}  // namespace dovek_runtime::test_support
