#pragma once

// Whether catalog metadata can be shown to a person for review, the install preview the approval
// shows, the account services an entry needs, and the search over the admitted catalog whose
// result the model gets. Pure computation over what the service returned.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tools/plugin_management.h"
#include "formats/json_value.h"
#include "plugins-protocol/v1/plugins.h"

namespace dovek_runtime::plugins::management::catalog {

inline constexpr size_t kTextLimit = 512;
inline constexpr size_t kCapabilityIdLimit = 256;
inline constexpr size_t kSkillDescriptionLimit = 1024;
inline constexpr size_t kServiceIdLimit = 256;
inline constexpr size_t kMaxCapabilities = 32;
inline constexpr size_t kMaxSummaryBytes = 8192;
inline constexpr size_t kMaxSearchEntries = 8;
inline constexpr size_t kMaxSearchBytes = 14'000;

inline constexpr std::string_view kInvalidMetadata =
    "Invalid or oversized plugin metadata; installation cannot be reviewed safely";

// At most `limit` bytes, not blank, and free of control characters and bidirectional controls
// anywhere in the text.
[[nodiscard]] std::expected<void, std::string> validate_text(std::string_view text, size_t limit);

// The distinct service ids of the entry's managed connectors, in byte order.
std::vector<std::string_view> required_services(const dovek_plugins_protocol::v1::Package& entry);

// What the person approves; refused when any part cannot be shown safely or completely.
[[nodiscard]] std::expected<dovek_tools::plugin_management::PluginInstallPreview, std::string> preview(
    std::string_view organization_id, const dovek_plugins_protocol::v1::Package& entry, std::string_view reason);

// The characters of `text` that are not control characters, at most `n` of them.
std::string clip_text(std::string_view text, size_t n);

// The search result object: the matching entries in (plugin id, revision) order within the
// result limits. The query is at most 256 bytes (checked by the caller).
dovek_formats::json::Value search(std::string_view organization_id,
                                  std::span<const dovek_plugins_protocol::v1::Package> entries,
                                  std::span<const dovek_plugins_protocol::v1::Installation> installations,
                                  std::string_view query);

}  // namespace dovek_runtime::plugins::management::catalog
