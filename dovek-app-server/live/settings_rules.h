#pragma once

// Whether a session may use a reasoning effort or a serving mode with a model, and what to use
// instead when a model change makes the current value impossible. Both rules ask the model
// gateway; an answer that cannot be had counts as permission, so an unreachable gateway never
// blocks a settings change.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "config/config.h"
#include "config/model_options.h"
#include "dovek-app-server/backend/settings_rules.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_app_server::live::settings_rules {

using dovek_config::model_options::ReasoningEffort;
using dovek_config::model_options::Speed;

inline constexpr const char* kVelmoraProvider = "velmora";
inline constexpr const char* kFastOnlyVelmora = "Fast mode is only available for Velmora models";

// What the rules ask the gateway with: the session's configuration, its account and credentials,
// and the blocking pool the model listing runs on.
struct GatewayContext {
  std::shared_ptr<const dovek_config::Config> config;
  std::string account;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  std::shared_ptr<const dovek_async::Executor> blocking;
};

struct Request {
  std::string provider;
  std::string model;
  // Set when the value is the session's current one carried over to a new model.
  bool keep_current = false;
};

// The gateway token for the model lists: empty for any provider but "velmora", for a failed
// credential and for a credential of another account. Never fails.
[[nodiscard]] dovek_async::Async<std::string> catalog_credential(const GatewayContext& context,
                                                                 const std::string& provider);

[[nodiscard]] dovek_async::Async<std::expected<Speed, dovek_protocol::v1::Error>> check_serving_mode(
    GatewayContext context, Request request, Speed mode);

[[nodiscard]] dovek_async::Async<std::expected<std::optional<ReasoningEffort>, dovek_protocol::v1::Error>>
check_reasoning_effort(GatewayContext context, Request request, std::optional<ReasoningEffort> effort);

// The rules as a thread start checks a client's choice (nothing carried over).
class GatewayRules final : public backend::SettingsRules {
 public:
  GatewayRules(std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials,
               std::shared_ptr<const dovek_async::Executor> blocking);
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<ReasoningEffort>, dovek_protocol::v1::Error>>
  check_reasoning_effort(const backend::RuleTarget& target, std::optional<ReasoningEffort> effort) const override;
  [[nodiscard]] dovek_async::Async<std::expected<Speed, dovek_protocol::v1::Error>> check_serving_mode(
      const backend::RuleTarget& target, Speed mode) const override;

 private:
  GatewayContext context_for(const backend::RuleTarget& target) const;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials_;
  std::shared_ptr<const dovek_async::Executor> blocking_;
};

}  // namespace dovek_app_server::live::settings_rules
