#pragma once

// A session's subagent records in their protocol form, as the session's viewers receive them:
// pure copies that never fail.

namespace dovek_protocol::v1 {
struct AgentMessage;
struct AgentSnapshot;
}  // namespace dovek_protocol::v1
namespace dovek_session_store::agent_message {
struct AgentMessage;
}
namespace dovek_tools::agents {
struct AgentSnapshot;
}

namespace dovek_app_server::agent_wire {

// A mailbox message; the root agent's is from "/root".
dovek_protocol::v1::AgentMessage message_to_wire(const dovek_session_store::agent_message::AgentMessage& message);
// A subagent's state; the protocol keeps 0 for an unspecified state, so states count from 1.
dovek_protocol::v1::AgentSnapshot snapshot_to_wire(const dovek_tools::agents::AgentSnapshot& snapshot);

}  // namespace dovek_app_server::agent_wire
