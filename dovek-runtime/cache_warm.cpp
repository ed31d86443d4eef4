#include "dovek-runtime/cache_warm.h"

#include "async/awaitable.h"
#include "formats/url.h"
#include "log/log.h"

namespace dovek_runtime::cache_warm {

namespace {

constexpr std::string_view kTarget = "dovek_runtime::cache_warm";

}  // namespace

PluginCheck plugin_service(std::string endpoint, std::optional<std::string> organization, std::string token) {
  return [endpoint = std::move(endpoint), organization = std::move(organization),
          token = std::move(token)]() -> dovek_async::Async<std::expected<bool, plugins::PluginError>> {
    (void)organization;
    (void)token;
    auto url = plugins::endpoint_url(endpoint);
    if (!url) co_return std::unexpected(url.error());
    co_return std::unexpected(plugins::PluginError::connect("this program has no plugin service client"));
  };
}

dovek_async::Async<std::optional<dovek_async::TaskHandle<void>>> warm_prompt_cache(PluginCheck plugins,
                                                                                   WarmTarget target) {
  std::optional<dovek_async::TaskHandle<void>> started;
  if (!plugins) co_return started;
  auto checking = plugins();
  auto found = co_await std::move(checking);
  if (!found) {
    std::string error = found.error().to_string();
    if (const auto& cause = found.error().source()) error += ": " + *cause;
    dovek_log::debug(kTarget, "prompt cache not warmed: plugins could not be listed", {{"error", error}});
    co_return started;
  }
  if (*found) {
    dovek_log::debug(kTarget, "prompt cache not warmed: plugins change the prompt per turn");
    co_return started;
  }
  started = dovek_core::gateway::chat::spawn_cache_warm(std::move(target.executor), std::move(target.base_url),
                                                        std::move(target.token), std::move(target.prefix),
                                                        std::move(target.tools));
  co_return started;
}

}  // namespace dovek_runtime::cache_warm
