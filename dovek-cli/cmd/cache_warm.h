#pragma once

// Warming the gateway's prompt cache for a one-shot run's fixed prefix while the run prepares.

#include <string>

namespace dovek_config {
struct Config;
}
namespace dovek_core::session {
class ChatSession;
}
namespace dovek_env {
class Environment;
}

namespace velmora::cmd::cache_warm {

// Warms only for a plugin organization without installed plugins (they change the prompt per
// turn); waits for the request only when VELMORA_AWAIT_WARM is exactly "1". Never fails.
void warm_prompt_cache(const dovek_config::Config& config, const std::string& organization,
                       const dovek_core::session::ChatSession& session, const dovek_env::Environment& env);

}  // namespace velmora::cmd::cache_warm
