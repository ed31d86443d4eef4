#pragma once

// Messages of the plugin service (package velmora.plugins.v1, see plugins.proto).

#include <cstdint>
#include <string>

#include "formats/protobuf.h"

namespace dovek_plugins_protocol::v1 {

// One plugin installed in an organization; also the reply of Install.
struct Installation {
  std::string organization_id;  // 1
  std::string plugin_id;        // 2
  std::string revision;         // 3
  int64_t generation = 0;       // 5: all 64 bits of the varint
  std::string updated_by;       // 6: carried, not interpreted
  std::string updated_at;       // 7: text, not a timestamp message

  friend bool operator==(const Installation&, const Installation&) = default;
};

// A plugin package offers a skill (member 2 of a catalog capability's `kind`).
struct SkillCapability {
  std::string description;          // 1
  bool requires_workspace = false;  // 2: needs a workspace folder to run

  friend bool operator==(const SkillCapability&, const SkillCapability&) = default;
};

}  // namespace dovek_plugins_protocol::v1

DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::Installation);
DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::SkillCapability);
