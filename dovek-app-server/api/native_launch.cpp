/*
 * Starts one of three native agents and hands it back behind a common driver type, so callers need
 * not know which one runs. The request's agent value picks the launch coroutine, which receives
 * the captured environment, the folder, the conversation id and the model. Its typed result then
 * goes through one template that either passes the error on or builds the shared wrappers.
 */
#include "dovek-app-server/api/native_launch.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/api/client.h"
#include "dovek-app-server/backend/external/driver_agent.h"
#include "env/environment.h"
#include "harness/claude.h"
#include "harness/codex.h"
#include "harness/driver.h"
#include "harness/pi.h"

namespace dovek_app_server::api::external {

namespace {

using backend::external::AgentError;
using backend::external::DriverAgent;
using backend::external::ExternalAgent;
using Launched = std::expected<std::shared_ptr<DriverAgent>, AgentError>;

template <class A>
Launched wrap(std::expected<std::shared_ptr<A>, AgentError> launched) {
  // The error is passed on unchanged, so all three launches fail in the same form; only a success
  // reaches the dereference below.
  if (!launched) return std::unexpected(launched.error());
  return std::make_shared<DriverAgent>(std::make_shared<dovek_harness::driver::Driver>(std::move(*launched)));
}

}  // namespace

dovek_async::Async<Launched> launch_native(dovek_async::Executor ex, LaunchRequest request) {
  auto env = dovek_env::Environment::capture();
  switch (request.agent) {
    case ExternalAgent::Codex: {
      auto op = dovek_harness::codex::Codex::launch(std::move(ex), std::move(env), std::move(request.cwd),
                                                    std::move(request.native_id), std::move(request.model),
                                                    request.permission, client::kServerVersion);
      co_return wrap(co_await std::move(op));
    }
    case ExternalAgent::Pi: {
      // Pi's launch takes no permission mode and no version, so request.permission has no part in
      // this case.
      auto op = dovek_harness::pi::Pi::launch(std::move(ex), std::move(env), std::move(request.cwd),
                                              std::move(request.native_id), std::move(request.model));
      co_return wrap(co_await std::move(op));
    }
    case ExternalAgent::Claude: {
      // A fork owed by a reopened session is made by its next turn, not by the launch.
      auto op = dovek_harness::claude::Claude::launch(std::move(ex), std::move(env), std::move(request.cwd),
                                                      std::move(request.native_id), std::move(request.model),
                                                      request.permission, /*fork=*/std::nullopt);
      co_return wrap(co_await std::move(op));
    }
  }
  // Reached only when agent holds a value outside the three cases, for instance one cast from an
  // unknown number; the caller then gets an error.
  co_return std::unexpected(AgentError(AgentError::Kind::ProtocolUnavailable));
}

std::string native_identity(const DriverAgent& agent) { return agent.native_identity(); }

}  // namespace dovek_app_server::api::external
