#pragma once

// The one-shot run's step that warms the gateway's prompt cache for its fixed prefix while the run
// prepares: only for a plugin organization, and awaited only on request.

#include <string>

namespace dovek_async {
class Runtime;
}
namespace dovek_config {
struct Config;
}
namespace dovek_core::session {
class ChatSession;
}
namespace dovek_env {
class Environment;
}
namespace dovek_execution_contracts::dispatch {
class ToolDispatch;
}

namespace velmora::cmd::cache_warm {

// Nothing without an organization; the warm request starts only when the organization has no
// installed plugins (they change the prompt per turn), and is waited for only when
// VELMORA_AWAIT_WARM is exactly "1". Never fails.
void warm_prompt_cache(dovek_async::Runtime& runtime, const dovek_config::Config& config,
                       const std::string& organization, const dovek_core::session::ChatSession& session,
                       const dovek_execution_contracts::dispatch::ToolDispatch& tools,
                       const dovek_env::Environment& env);

}  // namespace velmora::cmd::cache_warm
