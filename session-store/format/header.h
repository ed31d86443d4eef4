#pragma once

// The session header: the data of the "meta" record that opens every transcript.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "formats/codec_fwd.h"

namespace dovek_session_store::format {

enum class SessionProfile : uint8_t { Dovek, Ask };

inline constexpr auto describe(dovek_formats::tag_t<SessionProfile>) {
  return dovek_formats::enumeration<SessionProfile>("SessionProfile", {"dovek", "ask"});
}

// Ties the session of a sub-agent to its root session.
struct SubagentOrigin {
  std::string root_session_id;
  std::string child_id;
  std::string task_name;

  friend bool operator==(const SubagentOrigin&, const SubagentOrigin&) = default;
};

struct SessionMeta {
  SessionProfile profile = SessionProfile::Dovek;
  std::optional<std::string> forked_from;
  std::string id;
  std::optional<std::string> owner_account_id;
  std::string model_provider;
  std::string model;
  std::string cli_version;
  int64_t created_at = 0;     // whole seconds since the Unix epoch
  std::filesystem::path cwd;  // a directory that is not UTF-8 cannot be written
  std::optional<SubagentOrigin> subagent;

  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

}  // namespace dovek_session_store::format

DOVEK_DECLARE_CODEC(dovek_session_store::format::SubagentOrigin);
DOVEK_DECLARE_CODEC(dovek_session_store::format::SessionMeta);
