#include "dovek-runtime/plugins/download.h"

#include <set>
#include <string_view>

#include "velmora-plugins/revision.h"
#include "velmora-plugins/validation.h"

namespace dovek_runtime::plugins::download {

std::expected<void, PluginError> validate_inventory(std::span<const dovek_plugins_protocol::v1::ResourceInfo> resources,
                                                    uint64_t provenance_size) {
  if (resources.empty() || resources.size() > kMaxResources || provenance_size > kMaxProvenanceBytes)
    return std::unexpected(PluginError::invalid_response("package limits"));
  uint64_t total = provenance_size;
  std::set<std::string_view> paths;
  for (const auto& resource : resources) {
    if (auto ok = velmora_plugins::validation::relative_path(resource.path); !ok)
      return std::unexpected(PluginError::revision_verification(std::move(ok.error())));
    if (resource.path == velmora_plugins::revision::kProvenancePath || !paths.insert(resource.path).second ||
        resource.size > kMaxResourceBytes)
      return std::unexpected(PluginError::invalid_response("resource inventory"));
    // Both terms are at most 16 MiB and the total stays within 65 MiB here, so this cannot wrap.
    total += resource.size;
    if (total > kMaxPackageBytes) return std::unexpected(PluginError::invalid_response("package limits"));
  }
  return {};
}

}  // namespace dovek_runtime::plugins::download
