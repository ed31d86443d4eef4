/*
 * Decides whether warming the prompt cache is worthwhile and, if so, starts it. plugin_service
 * packs the connection details into a reusable check; warm_prompt_cache awaits that check and goes
 * on to the gateway only on a clear "no plugins". Errors come back as values from the blocking
 * work and end in a debug log line, so the caller sees just a handle or nothing.
 */
#include "dovek-runtime/cache_warm.h"

#include "async/awaitable.h"
#include "dovek-runtime/plugins/service.h"
#include "log/log.h"

namespace dovek_runtime::cache_warm {

namespace {

constexpr std::string_view kTarget = "dovek_runtime::cache_warm";

// Arguments by value: the coroutine owns them, whatever becomes of the check that started it.
[[nodiscard]] dovek_async::Async<std::expected<bool, plugins::PluginError>> any_installed(
    dovek_async::Executor blocking, std::string endpoint, std::optional<std::string> organization, std::string token) {
  // Connecting and listing block, so they run on the blocking executor while this coroutine is
  // suspended. The closure owns its strings and does not depend on the caller's.
  auto listing = dovek_async::run_blocking(std::move(blocking),
                                           [endpoint = std::move(endpoint), organization = std::move(organization),
                                            token = std::move(token)]() -> std::expected<bool, plugins::PluginError> {
                                             auto client = plugins::connect(organization, endpoint, token);
                                             if (!client) return std::unexpected(client.error());
                                             auto installed = plugins::list(*client);
                                             if (!installed) return std::unexpected(installed.error());
                                             // An empty list gives false, which is the answer that
                                             // lets warming go ahead.
                                             return !installed->empty();
                                           });
  co_return co_await std::move(listing);
}

}  // namespace

PluginCheck plugin_service(dovek_async::Executor blocking, std::string endpoint,
                           std::optional<std::string> organization, std::string token) {
  // Each call passes copies of the captured values, so the check can be run more than once.
  return [blocking = std::move(blocking), endpoint = std::move(endpoint), organization = std::move(organization),
          token = std::move(token)]() { return any_installed(blocking, endpoint, organization, token); };
}

dovek_async::Async<std::optional<dovek_async::TaskHandle<void>>> warm_prompt_cache(PluginCheck plugins,
                                                                                   WarmTarget target) {
  std::optional<dovek_async::TaskHandle<void>> started;
  // An empty std::function would throw when called; without a check nothing is warmed.
  if (!plugins) co_return started;
  auto checking = plugins();
  auto found = co_await std::move(checking);
  if (!found) {
    std::string error = found.error().to_string();
    // Appends the underlying cause when there is one, giving "error: cause".
    if (const auto& cause = found.error().source()) error += ": " + *cause;
    dovek_log::debug(kTarget, "prompt cache not warmed: plugins could not be listed", {{"error", error}});
    co_return started;
  }
  if (*found) {
    dovek_log::debug(kTarget, "prompt cache not warmed: plugins change the prompt per turn");
    co_return started;
  }
  // Reached only when the list came back empty. The target is used up here, its parts moved into
  // the request, and the request is not awaited.
  started = dovek_core::gateway::chat::spawn_cache_warm(std::move(target.executor), std::move(target.base_url),
                                                        std::move(target.token), std::move(target.prefix),
                                                        std::move(target.tools));
  co_return started;
}

}  // namespace dovek_runtime::cache_warm
