#include "dovek-runtime/plugins/activation.h"

#include <chrono>

#include "async/task.h"
#include "execution-contracts/dispatch.h"
#include "log/log.h"

namespace dovek_runtime::plugins::activation {

namespace {

constexpr std::string_view kActivationTarget = "dovek_runtime::plugins::activation";

}  // namespace

dovek_async::Async<std::expected<std::optional<PluginTurn>, Error>> prepare_tooling(
    const dovek_core::session::ChatSession& session, std::shared_ptr<const credentials::CredentialProvider> credentials,
    std::string account, std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch,
    std::string prompt) {
  (void)session;
  (void)credentials;
  (void)account;
  auto started = std::chrono::steady_clock::now();
  if (dispatch) {
    dovek_execution_contracts::dispatch::TurnPreparation preparation{std::move(prompt)};
    auto op = dispatch->prepare_turn(std::move(preparation));
    co_await std::move(op);
  }
  // Without the plugin service client there is nothing to discover: every account, bound or
  // "local:", has the empty plugin set, and an empty set activates nothing.
  std::optional<PluginTurn> turn;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::string ms = std::to_string(elapsed.count());
  dovek_log::debug(kActivationTarget, "turn tooling prepared", {{"elapsed_ms", ms}});
  co_return turn;
}

}  // namespace dovek_runtime::plugins::activation
