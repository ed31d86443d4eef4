/*
 * Warms the prompt cache for a session in the background. `prepare` starts the plugin discovery,
 * copies what is needed into a `Job` and returns a callable; calling it with the tool dispatch and
 * the prewarm task spawns `run`. That waits for the prewarm, obtains a token for the job's account
 * and sends the warm request. Nothing is reported back to the caller.
 */
#include "dovek-app-server/api/warm.h"

#include <exception>

#include "async/awaitable.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/plugins/activation.h"
#include "execution-contracts/dispatch.h"
#include "log/log.h"

namespace dovek_app_server::api::warm {

namespace {

constexpr std::string_view kTarget = "dovek_app_server::api::warm";

}  // namespace

// Only the executor is fixed here; the address and the organization are read from the config
// passed at each call.
PluginService plugin_service(dovek_async::Executor blocking) {
  return [blocking = std::move(blocking)](const dovek_config::Config& config, const std::string& token) {
    std::optional<std::string> organization;
    if (config.integrations) organization = config.integrations->organization;
    return dovek_runtime::cache_warm::plugin_service(blocking, std::string(config.resolved_managed_agents_url()),
                                                     std::move(organization), token);
  };
}

// The parameters are taken by value because the coroutine is spawned and outlives the call that
// started it.
dovek_async::Async<void> run(Job job, std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch,
                             dovek_async::TaskHandle<void> prewarm) {
  // The prewarm's outcome does not matter, only that it is over.
  try {
    auto prewarming = prewarm.join();
    co_await std::move(prewarming);
  } catch (const std::exception&) {
  }
  // Warming is optional, so a missing part ends it quietly.
  if (!job.credentials || !job.config || !dispatch || !job.plugins) co_return;
  auto asking = job.credentials->credential(std::nullopt);
  auto credential = co_await std::move(asking);
  if (!credential) {
    dovek_log::debug(kTarget, "prompt cache not warmed: no credential", {{"error", credential.error().to_string()}});
    co_return;
  }
  // The credential is fetched only now, so it is matched against the account recorded when the job
  // was prepared.
  auto token = std::move(*credential).for_account(job.account);
  if (!token) {
    dovek_log::debug(kTarget, "prompt cache not warmed: no credential", {{"error", token.error().to_string()}});
    co_return;
  }
  // Must come before the target is built, which moves the token away. The tool definitions are
  // also read there, after the prewarm has ended.
  auto plugins = job.plugins(*job.config, *token);
  dovek_runtime::cache_warm::WarmTarget target{.executor = std::move(job.blocking),
                                               .base_url = std::move(job.base_url),
                                               .token = std::move(*token),
                                               .prefix = std::move(job.prefix),
                                               .tools = dispatch->definitions()};
  // The warm request runs on detached.
  auto warming = dovek_runtime::cache_warm::warm_prompt_cache(std::move(plugins), std::move(target));
  (void)co_await std::move(warming);
}

live::tools::WarmUp prepare(const AppServer& app, const dovek_core::session::ChatSession& chat, std::string account,
                            dovek_async::Executor executor, PluginService plugins) {
  // An empty `plugins` selects the default service.
  if (!plugins) plugins = plugin_service(app.blocking());
  auto config = app.sessions_config();
  // The first turn then finds the session's plugin set in the cache, or waits on the discovery
  // this starts.
  std::optional<std::string> organization;
  if (config->integrations) organization = config->integrations->organization;
  (void)dovek_runtime::plugins::activation::prewarm(chat, app.credential_provider(), account, std::move(organization),
                                                    executor, app.blocking());
  // `config` and `account` are moved only here, after the discovery above has used them.
  Job job{.config = std::move(config),
          .prefix = chat.cache_prefix(),
          .base_url = chat.provider_base_url,
          .account = std::move(account),
          .credentials = app.credential_provider(),
          .blocking = app.blocking(),
          .plugins = std::move(plugins)};
  // The callable is not mutable, so each call hands `run` a copy of the job.
  return [job = std::move(job), executor = std::move(executor)](
             std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch,
             dovek_async::TaskHandle<void> prewarm) {
    (void)dovek_async::spawn(executor, run(job, std::move(dispatch), std::move(prewarm)));
  };
}

}  // namespace dovek_app_server::api::warm
