#pragma once

// The account checks of sessions: an external agent's session is used only under the account it
// belongs to; a session of this program's own agent passes unchecked.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/records/external_agent.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_app_server::backend {
class Session;
}

namespace dovek_app_server::api::external {

enum class Engine : uint8_t { Own, External };

inline constexpr const char* kOldClient =
    "Update this client to support external agent sessions and capability restrictions";
inline constexpr const char* kNoNativeApprovals =
    "Update this client to display native approvals and questions before opening an external session";

// The external agent of a wire backend value; else "Unknown native backend" (code 3).
[[nodiscard]] std::expected<dovek_session_store::external_agent::ExternalAgent, dovek_protocol::v1::Error>
native_backend(dovek_protocol::v1::Backend wire);
// The session mode an external agent takes: "Unattended approval mode requires the Velmora agent"
// when unattended, then "Plan mode is not supported for external agent sessions" for mode 2 or
// more (code 3).
[[nodiscard]] std::expected<void, dovek_protocol::v1::Error> external_mode(dovek_protocol::v1::SessionMode mode,
                                                                           bool unattended);

// The account a loaded session runs under, and whose agent it runs on.
struct SessionOwner {
  Engine engine = Engine::Own;
  std::string_view account;
};

// Whose agent a loaded session runs on, and under which account.
SessionOwner owner_of(const backend::Session& session);

// The account of the current credential (none stale), or the provider's failure text (code 6).
[[nodiscard]] dovek_async::Async<std::expected<std::string, dovek_protocol::v1::Error>> current_account(
    const dovek_runtime::credentials::CredentialProvider& credentials);

// An own-engine session passes without asking; an external one must belong to the current
// account, else "This session belongs to another account" (code 3).
[[nodiscard]] dovek_async::Async<std::expected<void, dovek_protocol::v1::Error>> check_session_account(
    const dovek_runtime::credentials::CredentialProvider& credentials, SessionOwner session);

}  // namespace dovek_app_server::api::external
