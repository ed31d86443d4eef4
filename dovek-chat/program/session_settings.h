#pragma once

// The settings record of a session the chat runs in the terminal itself, as the daemon would send
// it: for a new session, a resumed one, and one run by an external coding agent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "config/model_options.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/format/external.h"
#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
}

namespace dovek_chat::program::session_settings {

// What a resume needs of a saved session.
struct SavedSession {
  std::string provider;
  std::string model;
  bool plan_mode = false;
  // The agent named by the session's first record, when that is its native identity.
  std::optional<dovek_session_store::format::ExternalAgent> native_agent;
};

inline constexpr const char* kExternalProvider = "external";
// The model of a new external agent session before the agent names its own.
inline constexpr const char* kNativeDefaultModel = "native default";

dovek_protocol::v1::ThreadSettings session_settings_from_config(const dovek_config::Config& config, bool unattended);

[[nodiscard]] std::expected<dovek_protocol::v1::ThreadSettings, velmora_program::CliError> session_settings_for_resume(
    dovek_config::model_options::Speed service_tier, std::optional<dovek_config::model_options::ReasoningEffort> effort,
    const SavedSession& saved, bool unattended);

dovek_protocol::v1::ThreadSettings external_session_settings(dovek_session_store::format::ExternalAgent agent,
                                                             std::string model);

}  // namespace dovek_chat::program::session_settings
