#pragma once

// How the interface's session switcher groups its sessions.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string_view>

#include "config/error.h"
#include "config/toml_enum.h"

namespace dovek_config::agents_stage_manager {

class AgentsStageManagerGroup {
 public:
  enum Value : uint8_t { Project, Status, Model };
  static constexpr std::string_view kNames[] = {"project", "status", "model"};

  constexpr AgentsStageManagerGroup() = default;
  constexpr AgentsStageManagerGroup(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }        // NOLINT(google-explicit-constructor)

  std::string_view name() const { return kNames[v_]; }
  static std::expected<AgentsStageManagerGroup, ConfigError> from_str(std::string_view text);

 private:
  Value v_ = Project;
};

inline std::ostream& operator<<(std::ostream& os, AgentsStageManagerGroup g) { return os << g.name(); }

}  // namespace dovek_config::agents_stage_manager

template <>
struct dovek_formats::Codec<dovek_config::agents_stage_manager::AgentsStageManagerGroup>
    : dovek_config::TomlEnumCodec<dovek_config::agents_stage_manager::AgentsStageManagerGroup,
                                  dovek_config::agents_stage_manager::AgentsStageManagerGroup::kNames> {};
