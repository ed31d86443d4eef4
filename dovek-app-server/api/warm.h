#pragma once

// The background warm-up of a loaded session: once its tool set is composed and prewarmed, the
// session's plugins are looked up and, when it has none, the gateway's prompt cache is warmed for
// the session's request prefix. Nobody waits for it and nobody hears of its failures.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-app-server/live/tools.h"
#include "dovek-core/gateway/chat.h"
#include "dovek-runtime/cache_warm.h"

namespace dovek_core::session {
class ChatSession;
}
namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::warm {

// The plugin service for a session of this configuration, asked with the session's token.
using PluginService =
    std::function<dovek_runtime::cache_warm::PluginCheck(const dovek_config::Config& config, const std::string& token)>;

// The plugin service at the configured managed-agents address, for the configured organization,
// asked on `blocking`.
PluginService plugin_service(dovek_async::Executor blocking);

// What the warm-up works from, copied while the session loads.
struct Job {
  std::shared_ptr<const dovek_config::Config> config;
  dovek_core::gateway::chat::CachePrefix prefix;
  std::string base_url;
  std::string account;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  dovek_async::Executor blocking;
  PluginService plugins;
};

// Waits for the prewarm, takes a credential of the session's account, asks the plugin service and
// warms the prompt cache when the session has no plugins.
dovek_async::Async<void> run(Job job, std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch,
                             dovek_async::TaskHandle<void> prewarm);

// The warm-up of a session about to be loaded from `chat` (its context already applied) under
// `account`: each call of the result runs `run` as a task of its own on `executor`. Without
// `plugins`, the server's own plugin_service on its blocking pool.
live::tools::WarmUp prepare(const AppServer& app, const dovek_core::session::ChatSession& chat, std::string account,
                            dovek_async::Executor executor, PluginService plugins = {});

}  // namespace dovek_app_server::api::warm
