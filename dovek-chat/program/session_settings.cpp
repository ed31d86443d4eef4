#include "dovek-chat/program/session_settings.h"

#include "config/config.h"

namespace velmora::cmd::chat_dispatcher {

namespace {

using dovek_config::model_options::ReasoningEffort;
using dovek_config::model_options::Speed;
using dovek_session_store::format::NativeBackend;

constexpr int32_t kOwnBackend = 1;
constexpr int32_t kNativePermissions = 9;

struct Agent {
  const char* name;
  const char* policy;
};
constexpr Agent kAgents[] = {
    {"codex", "Codex workspace-write sandbox; asks before escalation"},
    {"pi", "Pi native tools; no built-in sandbox or approval gate"},
    {"claude", "Claude native permissions; foreground tools only"},
};

// The protocol numbers its levels from 1; none is -1.
int32_t wire_effort(std::optional<ReasoningEffort> effort) {
  return effort ? static_cast<int32_t>(static_cast<uint8_t>(*effort)) + 1 : -1;
}

dovek_protocol::v1::ThreadSettings own(std::string provider, std::string model, bool plan_mode, Speed tier,
                                       std::optional<ReasoningEffort> effort, bool unattended) {
  dovek_protocol::v1::ThreadSettings s;
  // Only the own gateway offers faster serving.
  s.speed = provider == dovek_config::kBuiltinProviderId ? static_cast<int32_t>(static_cast<uint8_t>(tier)) + 1 : 1;
  s.provider = std::move(provider);
  s.model = std::move(model);
  s.mode = plan_mode ? 2 : 1;
  s.permission_mode = unattended ? 2 : 1;
  s.backend = kOwnBackend;
  s.effort = wire_effort(effort);
  return s;
}

}  // namespace

dovek_protocol::v1::ThreadSettings session_settings_from_config(const dovek_config::Config& config, bool unattended) {
  return own(config.default_model_provider, config.default_model, /*plan_mode=*/false, config.service_tier,
             config.reasoning_effort, unattended);
}

std::expected<dovek_protocol::v1::ThreadSettings, CliError> session_settings_for_resume(
    Speed service_tier, std::optional<ReasoningEffort> effort, const SavedSession& saved, bool unattended) {
  if (saved.provider == kExternalProvider) {
    if (!saved.native_agent) return std::unexpected(CliError("Missing native session identity"));
    return external_session_settings(*saved.native_agent, saved.model);
  }
  return own(saved.provider, saved.model, saved.plan_mode, service_tier, effort, unattended);
}

dovek_protocol::v1::ThreadSettings external_session_settings(NativeBackend agent, std::string model) {
  const auto index = static_cast<uint8_t>(agent);
  dovek_protocol::v1::ThreadSettings s;
  s.provider = kAgents[index].name;
  s.model = std::move(model);
  s.execution_policy = kAgents[index].policy;
  s.permission_modes = {kNativePermissions};
  s.mode = 1;
  s.permission_mode = 1;
  s.speed = 1;
  s.backend = 2 + index;
  s.effort = -1;
  return s;
}

}  // namespace velmora::cmd::chat_dispatcher
