#include "dovek-cli/cmd/model_caps.h"

#include <variant>
#include <vector>

#include "dovek-core/gateway/models.h"
#include "dovek-core/gateway/models_provider.h"
#include "dovek-runtime/model_caps.h"

namespace velmora::cmd::model_caps {

std::optional<ReasoningEffort> resolve_effort_for_run(const std::string& model, const std::string& token,
                                                      const dovek_config::Config& config,
                                                      std::optional<ReasoningEffort> asked, std::FILE* err,
                                                      std::stop_token stop) {
  namespace mc = dovek_runtime::model_caps;
  mc::ModelLister list = [&]() -> std::optional<std::vector<dovek_core::gateway::models::Model>> {
    auto models = dovek_core::gateway::models::fetch_models(config, token, {}, stop);
    if (!models) return std::nullopt;
    return std::move(*models);
  };
  auto outcome = mc::resolve_effort(model, asked, list);
  if (auto* u = std::get_if<mc::Unchecked>(&outcome)) return u->effort;
  if (auto* c = std::get_if<mc::Checked>(&outcome)) return c->effort;
  auto& unsupported = std::get<mc::Unsupported>(outcome);
  std::string line = unsupported.note + "\n";
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
  return unsupported.fallback;
}

}  // namespace velmora::cmd::model_caps
