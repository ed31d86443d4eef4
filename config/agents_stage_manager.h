/*
 * Wraps a one-byte choice so that its text form lives in one table: name(), the stream output and
 * the codec description all take their words from kNames.
 */
#pragma once

// How the interface's session switcher groups its sessions.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string_view>

#include "config/error.h"
#include "formats/codec_fwd.h"

namespace dovek_config::agents_stage_manager {

class AgentsStageManagerGroup {
 public:
  enum Value : uint8_t { Project, Status, Model };
  // Indexed by Value, so the order must match the enumerators: Status is 1 and gives "status". A
  // new enumerator needs its name at the same position.
  static constexpr std::string_view kNames[] = {"project", "status", "model"};

  constexpr AgentsStageManagerGroup() = default;
  // Conversion is implicit both ways, so a plain enumerator can be assigned, compared or used in a
  // switch.
  constexpr AgentsStageManagerGroup(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }        // NOLINT(google-explicit-constructor)

  std::string_view name() const { return kNames[v_]; }
  [[nodiscard]] static std::expected<AgentsStageManagerGroup, ConfigError> from_str(std::string_view text);

 private:
  Value v_ = Project;
};

// Read from config.toml, so with the TOML reader's forms and messages.
inline constexpr auto describe(dovek_formats::tag_t<AgentsStageManagerGroup>) {
  return dovek_formats::enumeration<AgentsStageManagerGroup>("AgentsStageManagerGroup", AgentsStageManagerGroup::kNames)
      .toml_form();
}

inline std::ostream& operator<<(std::ostream& os, AgentsStageManagerGroup g) { return os << g.name(); }

}  // namespace dovek_config::agents_stage_manager
