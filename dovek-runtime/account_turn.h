#pragma once

// The layer every front end puts around the engine's turn: plugin activation, a current token
// of the session's account, and one refresh and second run when the gateway calls the token
// expired.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-core/session/turns/turn.h"
#include "dovek-runtime/error.h"
#include "execution-contracts/cancel.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}  // namespace dovek_runtime::credentials

namespace dovek_runtime::turn {

// One turn as a front end hands it over: the engine's turn context, assembled once, and the
// account its tokens come from. The context's session, sink and options are the caller's and
// must outlive the call.
struct TurnInputs {
  dovek_core::session::turn::TurnContext context;
  std::shared_ptr<const credentials::CredentialProvider> credentials;
  std::string account;  // the account the session belongs to
  // The organization whose plugins the turn gets; none: the plugin service's choice.
  std::optional<std::string> plugin_organization;
};

// How a turn that did not fail ended: with the engine's outcome, or without one because it was
// cancelled while the driver waited for plugin activation or a credential.
enum class TurnEnd : uint8_t { Ran, Cancelled };

// Runs the engine's turn with a current token, refreshing it once when the gateway refuses it as
// expired; after a failure the engine's `turn_kept_output` tells whether the turn is resumed or
// run again. Engine failures come back as `Error::dovek`, credential failures as the provider
// gave them.
[[nodiscard]] dovek_async::Async<std::expected<TurnEnd, Error>> run_turn(TurnInputs inputs);

// A turn its front end stopped before it could hand it over (interrupted while it waited for its
// tools): telemetry counts it as a cancelled turn, as `run_turn` would have.
void count_cancelled_turn();

// A token of `account` from `credentials`, raced against `cancel` (cancellation wins a tie; a
// provider's request must therefore bear being abandoned while it waits):
// none when cancelled first. `rejected` is the token the gateway has just refused, so that the
// provider refreshes instead of answering from its cache.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, Error>> fresh_credential(
    std::shared_ptr<const credentials::CredentialProvider> credentials, std::string account,
    std::optional<std::string> rejected, dovek_execution_contracts::cancel::CancelToken cancel);

}  // namespace dovek_runtime::turn
