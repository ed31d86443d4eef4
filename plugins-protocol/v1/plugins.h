#pragma once

// Messages of the plugin service (package velmora.plugins.v1, see plugins.proto).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Requests and replies of the unary calls. Optional fields are sent whenever they are set.
struct ListRequest {
  std::optional<std::string> organization_id;  // 1
};
struct ListResponse {
  std::vector<Installation> installations;  // 1
};
struct InstallRequest {
  std::optional<std::string> organization_id;      // 1
  std::string plugin_id;                           // 2
  std::string revision;                            // 3
  std::optional<int64_t> installation_generation;  // 4: always set
};
struct UninstallRequest {
  std::optional<std::string> organization_id;  // 1
  std::string plugin_id;                       // 2
  std::optional<int64_t> generation;           // 3: always set
};

// What a catalog package brings: a skill, a managed connector (its id), or a direct remote MCP
// server, which this program does not support; a capability may come without a kind.
struct Capability {
  std::string id;                                                                // 1
  std::variant<std::monostate, SkillCapability, std::string, std::string> kind;  // 2, 3 managed connector, 4 remote MCP

  friend bool operator==(const Capability&, const Capability&) = default;
};

// One admitted revision of a plugin.
struct Package {
  std::string plugin_id;                 // 1
  std::string revision;                  // 2
  std::string display_name;              // 3
  std::string description;               // 4
  std::string version;                   // 5
  std::optional<std::string> author;     // 6
  std::optional<std::string> license;    // 7
  std::vector<Capability> capabilities;  // 8
  int64_t installation_generation = 0;   // 9
  std::optional<std::string> icon_png;   // 10: bytes

  friend bool operator==(const Package&, const Package&) = default;
};

struct CatalogRequest {
  std::optional<std::string> organization_id;  // 1
  uint32_t offset = 0;                         // 2
};
struct CatalogResponse {
  std::vector<Package> packages;        // 1
  std::optional<uint32_t> next_offset;  // 2
  std::string organization_id;          // 3
};

// One file of a resolved revision: its package-relative path, size and execute permission.
struct ResourceInfo {
  std::string path;         // 1
  uint64_t size = 0;        // 2
  bool executable = false;  // 3

  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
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
DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::ListRequest);
DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::ListResponse);
DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::InstallRequest);
DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::UninstallRequest);
DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::Capability);
DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::Package);
DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::CatalogRequest);
DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::CatalogResponse);
DOVEK_DECLARE_MESSAGE(dovek_plugins_protocol::v1::ResourceInfo);
