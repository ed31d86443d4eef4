#pragma once

// Messages of the plugin service (package velmora.plugins.v1, see plugins.proto).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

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

// A reply as the gRPC client holds it, in one or more slices, decoded as if it were one buffer:
// every read crosses slice boundaries. `budget` is the level of the reply's own fields.
template <class T>
[[nodiscard]] std::expected<T, dovek_formats::protobuf::DecodeError> decode_slices(
    std::span<const std::string_view> slices, uint32_t budget = dovek_formats::protobuf::kDefaultBudget) {
  if (slices.size() == 1) return dovek_formats::protobuf::decode<T>(slices[0], budget);
  std::string whole;
  size_t size = 0;
  for (std::string_view s : slices) size += s.size();
  whole.reserve(size);
  for (std::string_view s : slices) whole += s;
  return dovek_formats::protobuf::decode<T>(whole, budget);
}

}  // namespace dovek_plugins_protocol::v1

DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::Installation);
DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::SkillCapability);
