#pragma once

// Warming the gateway's prompt cache for a session's fixed prefix, for the one-shot runs and for
// the server's loaded sessions alike: the plugin service is asked first, because installed
// plugins change the prompt of every turn and a warmed prefix would never be used.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "async/task.h"
#include "dovek-core/gateway/chat.h"
#include "dovek-runtime/plugins/plugins.h"

namespace dovek_runtime::cache_warm {

// Whether the plugin service reports plugins for the session (true: the prompt changes per
// turn), or why it could not say.
using PluginCheck = std::function<dovek_async::Async<std::expected<bool, plugins::PluginError>>()>;

// Connects to the plugin service at `endpoint` for `organization` with `token` and lists the
// installed plugins; the blocking calls run on `blocking`.
PluginCheck plugin_service(dovek_async::Executor blocking, std::string endpoint,
                           std::optional<std::string> organization, std::string token);

struct WarmTarget {
  dovek_async::Executor executor;  // may block: the warm request runs there
  std::string base_url;
  std::string token;
  dovek_core::gateway::chat::CachePrefix prefix;
  std::vector<dovek_core::gateway::wire::ToolDefinition> tools;
};

// Asks `plugins`; when it reports none, starts the warm request detached and gives its handle.
// None when plugins are reported or the check failed (logged at debug level). Never fails.
dovek_async::Async<std::optional<dovek_async::TaskHandle<void>>> warm_prompt_cache(PluginCheck plugins,
                                                                                   WarmTarget target);

}  // namespace dovek_runtime::cache_warm
