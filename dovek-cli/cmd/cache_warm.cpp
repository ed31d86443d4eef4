/*
 * Works in two steps: it blocks until a spawned task has decided whether a warm request starts,
 * then waits for that request itself if asked to. The session supplies the URL, token and prefix,
 * and the tool dispatch supplies the tool definitions.
 */
#include "dovek-cli/cmd/cache_warm.h"

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/cache_warm.h"
#include "env/environment.h"
#include "execution-contracts/dispatch.h"

namespace velmora::cmd::cache_warm {

void warm_prompt_cache(dovek_async::Runtime& runtime, const dovek_config::Config& config,
                       const std::string& organization, const dovek_core::session::ChatSession& session,
                       const dovek_execution_contracts::dispatch::ToolDispatch& tools,
                       const dovek_env::Environment& env) {
  if (organization.empty()) return;
  auto plugins = dovek_runtime::cache_warm::plugin_service(
      runtime.blocking_executor(), std::string(config.resolved_managed_agents_url()), organization, session.jwt);
  // Built before the spawn and moved into the task along with the plugin service.
  dovek_runtime::cache_warm::WarmTarget target{.executor = runtime.blocking_executor(),
                                               .base_url = session.provider_base_url,
                                               .token = session.jwt,
                                               .prefix = session.cache_prefix(),
                                               .tools = tools.definitions()};
  auto started = dovek_async::spawn(runtime.executor(),
                                    dovek_runtime::cache_warm::warm_prompt_cache(std::move(plugins), std::move(target)))
                     .wait();
  // The handle is empty when no request was started, so it is tested before it is dereferenced.
  if (started && env.get("VELMORA_AWAIT_WARM") == std::string_view("1")) started->wait();
}

}  // namespace velmora::cmd::cache_warm
