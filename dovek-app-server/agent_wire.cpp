/*
 * Copies a subagent's message or snapshot field by field into its protocol struct, changing only
 * the form of the sender's address, the state's number and the working folder's invalid bytes.
 */
#include "dovek-app-server/agent_wire.h"

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tools/service/agents.h"
#include "session-store/agent_message.h"
#include "text/utf8.h"

namespace dovek_app_server::agent_wire {

namespace v1 = dovek_protocol::v1;

v1::AgentMessage message_to_wire(const dovek_session_store::agent_message::AgentMessage& m) {
  v1::AgentMessage out;
  out.from = m.from.to_string();
  out.text = m.message;
  out.sequence = m.sequence;
  return out;
}

v1::AgentSnapshot snapshot_to_wire(const dovek_tools::agents::AgentSnapshot& s) {
  v1::AgentSnapshot out;
  out.id = s.agent_id;
  out.task_name = s.task_name;
  // The cast relies on both enums listing their states in the same order: Starting, 0 here, goes
  // out as 1. A state inserted in one enum only would shift those after it.
  out.state = static_cast<v1::AgentState>(static_cast<int32_t>(s.state) + 1);
  // A working folder's bytes need not be UTF-8; the protocol's text must be.
  out.workdir = dovek_text::lossy_utf8(s.workdir);
  out.model = s.model;
  out.elapsed_ms = s.elapsed_ms;
  out.sequence = s.sequence;
  out.result = s.result;
  return out;
}

}  // namespace dovek_app_server::agent_wire
