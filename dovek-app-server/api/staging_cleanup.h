#pragma once

// Keeps a connection's staged attachment uploads tidy while it runs: every 15 seconds the draft
// loses its idle imports, and goes whole when it no longer belongs to the connection's account
// (the account changed, or another viewer took the connection's session over).

#include <chrono>
#include <memory>

#include "async/fwd.h"
#include "execution-contracts/cancel.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::imports {

inline constexpr std::chrono::seconds kCleanupPeriod{15};

// One pass; it never fails (a failure is a warning).
[[nodiscard]] dovek_async::Async<void> cleanup_pass(std::shared_ptr<AppServer> app);
// Passes every `period` until `stop`, and at once when the connection's session changes its
// viewer; a pass already begun runs to its end.
[[nodiscard]] dovek_async::Async<void> cleanup_loop(std::shared_ptr<AppServer> app,
                                                    dovek_execution_contracts::cancel::CancelToken stop,
                                                    std::chrono::steady_clock::duration period = kCleanupPeriod);

}  // namespace dovek_app_server::api::imports
