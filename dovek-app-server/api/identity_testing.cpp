/*
 * Supplies the coroutine bodies of the test doubles. The credential provider answers from the
 * account the test has set, so that one field decides between a token and a failure. The settings
 * rules hand back what they were given.
 */
#include "dovek-app-server/api/identity_testing.h"

#include "async/awaitable.h"

namespace dovek_app_server::api::identity::test_support {

using dovek_runtime::credentials::AccessCredential;

dovek_async::Async<std::expected<AccessCredential, dovek_runtime::Error>> FakeCredentials::credential(
    std::optional<std::string>) const {
  // Counted before the outcome is known, so a failed request counts too.
  ++asked;
  // One locked copy serves both the check and the answer, so a change by the test in between
  // cannot split them.
  auto named = account.get();
  if (!named) co_return std::unexpected(dovek_runtime::Error::credential_provider("parent gone"));
  co_return AccessCredential{.token = "tok", .account = std::move(*named), .expires_at = std::nullopt};
}

dovek_async::Async<std::expected<void, dovek_runtime::Error>> FakeCredentials::drain() const {
  co_return std::expected<void, dovek_runtime::Error>{};
}

dovek_async::Async<std::expected<std::optional<ReasoningEffort>, dovek_protocol::v1::Error>>
AcceptingRules::check_reasoning_effort(const RuleTarget&, std::optional<ReasoningEffort> effort) const {
  co_return effort;
}

dovek_async::Async<std::expected<Speed, dovek_protocol::v1::Error>> AcceptingRules::check_serving_mode(
    const RuleTarget&, Speed mode) const {
  co_return mode;
}

}  // namespace dovek_app_server::api::identity::test_support
