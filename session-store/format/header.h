#pragma once

// The session header: the data of the "meta" record that opens every transcript.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "formats/record.h"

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

inline constexpr auto describe(dovek_formats::tag_t<SubagentOrigin>) {
  using namespace dovek_formats;
  return record<SubagentOrigin>("SubagentOrigin", req("root_session_id", &SubagentOrigin::root_session_id),
                                req("child_id", &SubagentOrigin::child_id),
                                req("task_name", &SubagentOrigin::task_name));
}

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

inline constexpr auto describe(dovek_formats::tag_t<SessionMeta>) {
  using namespace dovek_formats;
  using M = SessionMeta;
  return record<M>("SessionMeta", def("profile", &M::profile), opt("forked_from", &M::forked_from), req("id", &M::id),
                   opt("owner_account_id", &M::owner_account_id), req("model_provider", &M::model_provider),
                   req("model", &M::model), req("cli_version", &M::cli_version), req("created_at", &M::created_at),
                   req("cwd", &M::cwd), opt("subagent", &M::subagent));
}

}  // namespace dovek_session_store::format
