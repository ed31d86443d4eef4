#pragma once

// The precondition of attachment imports: the account ("owner") the connection's imports are
// held under, settled before every import and before a turn claims its attachments.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api::identity {
class Connection;
}

namespace dovek_app_server::api::imports {

// The thread the connection has installed, as the precondition reads it.
struct InstalledThread {
  enum class Kind : uint8_t { None, Own, External };
  Kind kind = Kind::None;
  std::string provider;  // an own-engine thread's model provider, from its current settings
  std::string account;   // the account the thread was loaded under
};

// The owner of the connection's imports: without a thread, the account of the configured
// provider; for an own-engine thread, the account of its provider, which must still be the
// thread's ("This host's sign-in changed; reopen the conversation", code 7); for an external
// thread, its account once it passes the account check. A provider that cannot be resolved is
// "The model provider is unavailable" (code 6). On any failure `abandon_imports` is awaited before
// the error is returned, so the connection's pending imports have ended by the time it is told.
[[nodiscard]] dovek_async::Async<std::expected<std::string, dovek_protocol::v1::Error>> begin_import(
    const identity::Connection& connection, InstalledThread installed,
    std::function<dovek_async::Async<void>()> abandon_imports);

}  // namespace dovek_app_server::api::imports
