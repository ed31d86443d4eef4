#pragma once

// Starting a loaded session's messaging with the root agents of this machine. Only one process
// of the machine may have a session interactive at a time; a refusal is told to the user as
// where the session is open. A server without a root-agent store has messaging not enabled: the
// start gives nothing and the session loads without it.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/root_messaging/delivery.h"

namespace dovek_core::session {
class ChatSession;
}
namespace dovek_runtime::root_messaging {
class RootMessagingRuntime;
}
namespace dovek_session_store::root_agents {
class RootAgentStore;
}

namespace dovek_app_server::api::interactive_start {

using dovek_runtime::root_messaging::delivery::Deliveries;

struct Started {
  std::shared_ptr<const dovek_runtime::root_messaging::RootMessagingRuntime> messaging;
  // Where the session takes its deliveries from.
  std::shared_ptr<Deliveries> receiver;
};

// Blocking. Nothing without a store. A session interactive in another process is refused with
// "That session is open in another Velmora process ..." (code 4); another failure with its own
// text (code 6). Nothing is left behind after a refusal. The receiver runs on `ex`, its file work
// on `blocking`.
[[nodiscard]] std::expected<std::optional<Started>, dovek_protocol::v1::Error> start(
    const dovek_session_store::root_agents::RootAgentStore* store, dovek_core::session::ChatSession& session,
    const std::filesystem::path& cwd, const dovek_async::Executor& ex, const dovek_async::Executor& blocking);

}  // namespace dovek_app_server::api::interactive_start
