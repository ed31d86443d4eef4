#pragma once

// Turning a resolved plugin into a verified revision: the check of the file inventory that the
// service resolved, made before any content is asked for.

#include <cstdint>
#include <expected>
#include <span>

#include "dovek-runtime/plugins/plugins.h"
#include "plugins-protocol/v1/plugins.h"

namespace dovek_runtime::plugins::download {

// Limits of a resolved inventory: the same numbers as the package layout's.
inline constexpr size_t kMaxResources = 8'192;
inline constexpr uint64_t kMaxProvenanceBytes = 16'777'216;
inline constexpr uint64_t kMaxResourceBytes = 16'777'216;
inline constexpr uint64_t kMaxPackageBytes = 68'157'440;

// Whether the resolved `resources` (with a provenance document of `provenance_size` bytes)
// describe a package the program is willing to hold: not empty, not too many files, none and not
// all of them too large, every path a safe relative path listed once, the provenance record not
// among them. The first failing check decides. Pure.
[[nodiscard]] std::expected<void, PluginError> validate_inventory(
    std::span<const dovek_plugins_protocol::v1::ResourceInfo> resources, uint64_t provenance_size);

}  // namespace dovek_runtime::plugins::download
