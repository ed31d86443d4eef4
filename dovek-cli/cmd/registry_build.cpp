#include "dovek-cli/cmd/registry_build.h"

#include "async/awaitable.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-runtime/account_turn.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/images.h"
#include "dovek-runtime/search_credentials.h"
#include "dovek-tools/service/search_api.h"
#include "dovek-tools/service/search_api/endpoint.h"
#include "dovek-tools/service/search_api/grpc.h"
#include "dovek-tools/service/search_api/web_run.h"
#include "dovek-tools/workspace/read_file/cache.h"
#include "env/environment.h"
#include "log/log.h"

namespace velmora::cmd::registry_build {

namespace search = dovek_tools::search_api;

std::expected<std::shared_ptr<dovek_runtime::tools::ToolRegistry>, dovek_runtime::Error> build_tool_registry(
    RegistryInputs inputs) {
  auto& ctx = inputs.services.context;
  const dovek_env::Environment empty;
  const auto& env = inputs.environment ? *inputs.environment : empty;
  std::shared_ptr<const search::SearchCredentialProvider> credentials;
  if (inputs.credential)
    credentials =
        dovek_runtime::search_credentials::for_account(inputs.credential->provider, inputs.credential->account);
  ctx.search_backend = search::search_backend(search::search_endpoint(env, inputs.config->development.search_api_url),
                                              std::move(credentials), search::kRegistryAuthUnavailable);
  ctx.image_service = dovek_runtime::images::backend(*inputs.paths, *inputs.config,
                                                     inputs.credential ? inputs.credential->provider : nullptr,
                                                     ctx.workspace_root.string());
  ctx.read_file_cache =
      std::make_shared<dovek_tools::read_file::ReadFileCache>(dovek_tools::read_file::ReadFileCache::kSessionCapacity);
  if (!ctx.environment) ctx.environment = inputs.environment;
  return dovek_runtime::tools::build_native_registry(*inputs.paths, *inputs.config, std::move(inputs.services));
}

dovek_execution_contracts::outcome::ApprovalDecision deny_cron_browser_approval(
    const dovek_tools::approval::ApprovalRequest& request) {
  dovek_log::warn("velmora::cmd::registry_build",
                  "mandatory browser-origin approval denied in noninteractive cron; run browser work from an "
                  "interactive root session",
                  {{"tool", request.tool()}});
  return dovek_execution_contracts::outcome::ApprovalDecision::Deny;
}

}  // namespace velmora::cmd::registry_build
