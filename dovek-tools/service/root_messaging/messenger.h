#pragma once

// What the root-message tools ask of the session's root messaging: the live root sessions of this
// machine, and the durable sending of one message.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "session-store/root_agents.h"

namespace dovek_tools::root_messaging {

using dovek_session_store::root_agents::RootAgentSummary;
using dovek_session_store::root_agents::RootMessageReceipt;

class RootAgentMessenger {
 public:
  virtual ~RootAgentMessenger() = default;
  // Error texts reach the model unchanged.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::vector<RootAgentSummary>, std::string>> list_root_agents()
      const = 0;
  [[nodiscard]] virtual dovek_async::Async<std::expected<RootMessageReceipt, std::string>> send_root_message(
      std::string recipient_session_id, std::string provider_tool_call_id, std::string body,
      bool expect_reply) const = 0;
};

}  // namespace dovek_tools::root_messaging
