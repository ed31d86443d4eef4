#pragma once

// The text the model reads for a message from another agent of the same tree.

#include <string>
#include <string_view>

#include "session-store/agent_message.h"

namespace dovek_core::agent_message {

// "&", "<", ">", '"' and "'" as their XML entities.
std::string escape(std::string_view text);

// <agent_message sequence="N" from="/root..." to="/root...">\n{message}\n</agent_message>
std::string render(const dovek_session_store::agent_message::AgentMessage& message);

}  // namespace dovek_core::agent_message
