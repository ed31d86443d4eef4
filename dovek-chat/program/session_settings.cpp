/*
 * Builds the protocol settings a session is started or resumed with. Sessions on the program's own
 * engine, from the configuration or from a saved session, go through one shared builder, while
 * external agents get fixed settings from a table. A resume chooses between the two by the saved
 * provider.
 */
#include "dovek-chat/program/session_settings.h"

#include "config/config.h"
#include "dovek-protocol/v1/backend.h"

namespace dovek_chat::program::session_settings {

namespace {

using dovek_config::model_options::ReasoningEffort;
using dovek_config::model_options::Speed;
using dovek_session_store::format::ExternalAgent;
namespace v1 = dovek_protocol::v1;

// The permission mode of an external agent's own permissions, outside the listed modes.
constexpr v1::PermissionMode kNativePermissions{9};
// No effort: a number outside the listed levels.
constexpr v1::Effort kNoEffort{-1};

struct Agent {
  const char* name;
  const char* policy;
};
// Looked up by the number of the ExternalAgent value, so the entries must keep the order of that
// enum, and a new agent needs its entry here.
constexpr Agent kAgents[] = {
    {"codex", "Codex workspace-write sandbox; asks before escalation"},
    {"pi", "Pi native tools; no built-in sandbox or approval gate"},
    {"claude", "Claude native permissions; foreground tools only"},
};

// The protocol numbers its levels from 1.
v1::Effort wire_effort(std::optional<ReasoningEffort> effort) {
  // The level numbered 0 in the configuration goes out as 1, and an absent effort as -1.
  return effort ? static_cast<v1::Effort>(static_cast<int32_t>(static_cast<uint8_t>(*effort)) + 1) : kNoEffort;
}

dovek_protocol::v1::ThreadSettings own(std::string provider, std::string model, bool plan_mode, Speed tier,
                                       std::optional<ReasoningEffort> effort, bool unattended) {
  dovek_protocol::v1::ThreadSettings s;
  // Only the own gateway offers faster serving.
  s.speed = provider == dovek_config::kBuiltinProviderId
                ? static_cast<v1::Speed>(static_cast<int32_t>(static_cast<uint8_t>(tier)) + 1)
                : v1::Speed::Standard;
  // Moved only after the speed was chosen, since that choice still compares the provider's name.
  s.provider = std::move(provider);
  s.model = std::move(model);
  s.mode = plan_mode ? v1::SessionMode::Plan : v1::SessionMode::Default;
  s.permission_mode = unattended ? v1::PermissionMode::Auto : v1::PermissionMode::Ask;
  s.backend = v1::Backend::Velmora;
  s.effort = wire_effort(effort);
  return s;
}

}  // namespace

dovek_protocol::v1::ThreadSettings session_settings_from_config(const dovek_config::Config& config, bool unattended) {
  return own(config.default_model_provider, config.default_model, /*plan_mode=*/false, config.service_tier,
             config.reasoning_effort, unattended);
}

// Provider, model and plan mode come from the saved session, speed and effort from the caller. For
// an external agent the caller's speed, effort and unattended flag have no effect.
std::expected<dovek_protocol::v1::ThreadSettings, velmora_program::CliError> session_settings_for_resume(
    Speed service_tier, std::optional<ReasoningEffort> effort, const SavedSession& saved, bool unattended) {
  if (saved.provider == kExternalProvider) {
    // An external session cannot be resumed without knowing which agent ran it, so this is an
    // error and not a default.
    if (!saved.native_agent) return std::unexpected(velmora_program::CliError("Missing native session identity"));
    return external_session_settings(*saved.native_agent, saved.model);
  }
  return own(saved.provider, saved.model, saved.plan_mode, service_tier, effort, unattended);
}

dovek_protocol::v1::ThreadSettings external_session_settings(ExternalAgent agent, std::string model) {
  const auto index = static_cast<size_t>(agent);
  dovek_protocol::v1::ThreadSettings s;
  s.provider = kAgents[index].name;
  s.model = std::move(model);
  s.execution_policy = kAgents[index].policy;
  // The only mode on offer is the agent's own, although the current mode below is set to Ask.
  s.permission_modes = {kNativePermissions};
  s.mode = v1::SessionMode::Default;
  s.permission_mode = v1::PermissionMode::Ask;
  s.speed = v1::Speed::Standard;
  s.backend = v1::backend(agent);
  s.effort = kNoEffort;
  return s;
}

}  // namespace dovek_chat::program::session_settings
