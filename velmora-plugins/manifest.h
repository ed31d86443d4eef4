#pragma once

// A plugin package's manifest, `.velmora-plugin/plugin.json`: the plugin's identity and texts,
// the commands it ships and its components (skills, managed connectors, remote MCP servers).
// Manifests are only ever read: `Manifest::parse` reads the file strictly and validates it, so
// every Manifest in the program has passed `Manifest::validate`.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora-plugins/error.h"

namespace velmora_plugins::manifest {

// A component's identity. Ordered by the bytes of its UTF-8 text, a proper prefix first.
class ComponentId {
 public:
  ComponentId() = default;
  explicit ComponentId(std::string text) : text_(std::move(text)) {}
  const std::string& as_str() const { return text_; }
  friend bool operator==(const ComponentId&, const ComponentId&) = default;
  // std::string compares as unsigned bytes, which is the order wanted here.
  friend std::strong_ordering operator<=>(const ComponentId& a, const ComponentId& b) {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  std::string text_;
};

struct Skill {
  ComponentId id;
  std::string path;  // the package-relative directory that holds the skill
  std::string description;
  bool requires_workspace = false;
  friend bool operator==(const Skill&, const Skill&) = default;
};

struct ManagedConnector {
  ComponentId id;
  std::string service_id;  // the connector service at the maker's managed-connector service
  friend bool operator==(const ManagedConnector&, const ManagedConnector&) = default;
};

struct RemoteMcp {
  ComponentId id;
  std::string url;  // the HTTPS address of an MCP server
  friend bool operator==(const RemoteMcp&, const RemoteMcp&) = default;
};

// One component, chosen in the file by its "kind": "skill", "managed_connector" or "remote_mcp".
struct Component {
  using Skill = manifest::Skill;
  using ManagedConnector = manifest::ManagedConnector;
  using RemoteMcp = manifest::RemoteMcp;

  std::variant<Skill, ManagedConnector, RemoteMcp> value;

  const ComponentId& id() const;
  const Skill* skill() const { return std::get_if<Skill>(&value); }
  const ManagedConnector* managed_connector() const { return std::get_if<ManagedConnector>(&value); }
  const RemoteMcp* remote_mcp() const { return std::get_if<RemoteMcp>(&value); }
  friend bool operator==(const Component&, const Component&) = default;
};

struct Manifest {
  uint32_t schema_version = 0;
  std::string id;  // publisher/name
  std::string version;
  std::string display_name;
  std::string description;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<std::string> icon;  // a package-relative PNG path
  std::vector<Component> components;
  std::vector<std::string> commands;  // each names commands/<name>.md of the package

  // Reads the whole content of plugin.json: at most 262,144 bytes, strict JSON (Json with the
  // position only), then `validate`, whose error is returned unchanged.
  [[nodiscard]] static std::expected<Manifest, error::Error> parse(std::string_view bytes);
  // The first broken rule as an Invalid error.
  [[nodiscard]] std::expected<void, error::Error> validate() const;

  // Every component, stably sorted by id; the pointers live as long as the manifest.
  std::vector<const Component*> ordered_components() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace velmora_plugins::manifest
