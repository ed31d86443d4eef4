#include "dovek-cli/cmd/cache_warm.h"

#include "config/config.h"
#include "env/environment.h"
#include "log/log.h"

namespace velmora::cmd::cache_warm {

void warm_prompt_cache(const dovek_config::Config& config, const std::string& organization,
                       const dovek_core::session::ChatSession& session, const dovek_env::Environment& env) {
  (void)session;
  (void)env;
  if (organization.empty()) return;
  // The plugin service client is not part of the program yet: its connection counts as failed,
  // which skips the warm-up as any other connection failure does.
  dovek_log::debug("velmora::cmd::cache_warm", "plugin service unavailable; prompt cache not warmed",
                   {{"service", config.resolved_managed_agents_url()}});
}

}  // namespace velmora::cmd::cache_warm
