#pragma once

// Fakes and runners that the runtime's turn and title tests share, compiled once so that the
// tests themselves instantiate no coroutine machinery.

#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-runtime/account_turn.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/credentials_testing.h"
#include "dovek-runtime/session_title.h"
#include "execution-contracts/dispatch.h"

namespace dovek_async {
class Runtime;
class Waiters;
}  // namespace dovek_async
namespace dovek_auth::error {
class AuthError;
}
namespace dovek_auth::oauth {
struct OAuthConfig;
}
namespace dovek_auth::refresh {
class AuthRefresher;
}
namespace dovek_auth::storage {
class TokenStorage;
}

namespace dovek_runtime::test_support {

// Every tool call succeeds with "ran <name>".
class EchoTools : public dovek_execution_contracts::dispatch::ToolDispatch {
 public:
  std::vector<dovek_execution_contracts::dispatch::ToolDefinition> definitions() const override { return {}; }
  bool is_read_only(std::string_view) const override { return true; }
  bool is_read_only_call(std::string_view, const dovek_formats::json::Value&) const override { return true; }
  bool allowed_in_mode_call(bool, std::string_view, const dovek_formats::json::Value&) const override { return true; }
  bool requires_exclusive_call(std::string_view, const dovek_formats::json::Value&) const override { return false; }
  dovek_execution_contracts::dispatch::ToolSurface tool_surface(std::string_view) const override {
    return dovek_execution_contracts::dispatch::kOrdinarySurface;
  }
  dovek_async::Async<dovek_execution_contracts::outcome::ApprovalDecision> approve(
      std::string_view, std::string_view, const dovek_formats::json::Value&,
      dovek_execution_contracts::cancel::CancelToken) const override;
  dovek_async::Async<dovek_execution_contracts::outcome::ToolOutcome> dispatch(
      std::string_view, std::string_view name, dovek_formats::json::Value,
      dovek_execution_contracts::cancel::CancelToken, dovek_execution_contracts::progress::ToolChunkTx) const override;
};

class NullSink : public dovek_core::session::turn_events::TurnSink {
 public:
  void emit(dovek_core::session::turn_events::TurnEvent) override {}
};

// Discovers `account`'s plugins at `endpoint` (a fake plugin service) into the process's cache,
// so that later turns take them from it and ask nobody for a credential; whether it worked.
[[nodiscard]] bool cache_installed_plugins(dovek_async::Runtime& rt, const std::string& endpoint,
                                           const std::string& account);

// Starts `op` on the runtime; the future gives its result.
[[nodiscard]] std::future<std::expected<turn::TurnEnd, Error>> start_on(
    dovek_async::Runtime& rt, dovek_async::Async<std::expected<turn::TurnEnd, Error>> op);
[[nodiscard]] std::future<std::expected<void, Error>> start_on(dovek_async::Runtime& rt,
                                                               dovek_async::Async<std::expected<void, Error>> op);

// Starts the turn of `inputs` on the runtime; the future gives its result.
[[nodiscard]] std::future<std::expected<turn::TurnEnd, Error>> start_turn(dovek_async::Runtime& rt,
                                                                          turn::TurnInputs inputs);

// The refresher of `storage`'s login, with the runtime's blocking pool.
[[nodiscard]] std::expected<dovek_auth::refresh::AuthRefresher, dovek_auth::error::AuthError> create_refresher(
    dovek_async::Runtime& rt, dovek_auth::oauth::OAuthConfig config,
    std::shared_ptr<dovek_auth::storage::TokenStorage> storage);

// Starts the pending title on the runtime.
void start_title(dovek_async::Runtime& rt, session_title::PendingTitle pending);
// Starts the pending title and waits until its task has ended.
void start_title_and_wait(dovek_async::Runtime& rt, session_title::PendingTitle pending,
                          session_title::SessionTitle& title);

}  // namespace dovek_runtime::test_support
