#pragma once

// The account checks of sessions: an external agent's session is used only under the account it
// belongs to; a session of this program's own agent passes unchecked.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_app_server::api::external {

enum class Engine : uint8_t { Own, External };

// The account a loaded session runs under, and whose agent it runs on.
struct SessionOwner {
  Engine engine = Engine::Own;
  std::string_view account;
};

// The account of the current credential (none stale), or the provider's failure text (code 6).
[[nodiscard]] dovek_async::Async<std::expected<std::string, dovek_protocol::v1::Error>> current_account(
    const dovek_runtime::credentials::CredentialProvider& credentials);

// An own-engine session passes without asking; an external one must belong to the current
// account, else "This session belongs to another account" (code 3).
[[nodiscard]] dovek_async::Async<std::expected<void, dovek_protocol::v1::Error>> check_session_account(
    const dovek_runtime::credentials::CredentialProvider& credentials, SessionOwner session);

}  // namespace dovek_app_server::api::external
