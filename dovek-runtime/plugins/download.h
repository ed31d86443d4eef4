#pragma once

// Turning a resolved plugin into a verified revision: the check of the file inventory that the
// service resolved, made before any content is asked for, and the download of the files into a
// staging directory that the package library then proves to be the installed revision.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "dovek-runtime/plugins/plugins.h"
#include "dovek-runtime/plugins/service.h"
#include "plugins-protocol/v1/plugins.h"
#include "velmora-plugins/revision.h"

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

// The package of a Resolve answer fetched chunk by chunk into a private staging directory and
// proven to be the installed revision; the staging directory, made in `staging_parent` (the
// system's temporary folder when empty), goes whatever the outcome.
[[nodiscard]] std::expected<velmora_plugins::revision::Revision, PluginError> download_revision(
    const PluginClient& client, const dovek_plugins_protocol::v1::ResolvedPlugin& resolved,
    const std::string& plugin_id, const std::filesystem::path& staging_parent = {});

// One Resolve call, then the download of what it answered.
[[nodiscard]] std::expected<velmora_plugins::revision::Revision, PluginError> resolve(const PluginClient& client,
                                                                                      const std::string& plugin_id);

}  // namespace dovek_runtime::plugins::download
