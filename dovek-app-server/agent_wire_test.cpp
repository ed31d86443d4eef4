/*
 * Builds records by hand and compares their protocol copies field by field, so a value that a
 * conversion drops or mixes up fails an expectation. One test covers a message's sender, the other
 * a snapshot's state numbers, its repaired folder name and the difference between no result and an
 * empty one.
 */
#include "dovek-app-server/agent_wire.h"

#include <gtest/gtest.h>

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tools/service/agents.h"
#include "session-store/agent_message.h"

namespace dovek_app_server {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::agent_wire::message_to_wire;
using dovek_app_server::agent_wire::snapshot_to_wire;
using dovek_session_store::agent_message::AgentAddress;
using dovek_session_store::agent_message::AgentId;
using dovek_tools::agents::AgentState;

TEST(AgentWire, MessagesNameTheirSender) {
  dovek_session_store::agent_message::AgentMessage m;
  m.sequence = 7;
  m.message = "done";
  // `from` has not been set yet: a default address prints as the root's.
  auto root = message_to_wire(m);
  EXPECT_EQ(root.from, "/root");
  EXPECT_EQ(root.text, "done");
  EXPECT_EQ(root.sequence, 7u);
  m.from = AgentAddress::agent(*AgentId::parse("agent-2"));
  EXPECT_EQ(message_to_wire(m).from, "/root/agent-2");
}

TEST(AgentWire, SnapshotsCountTheirStatesFromOneAndKeepAMissingResultAbsent) {
  // The folder name is joined from two parts because in a single literal the "d" of "dir" would be
  // read as one more hex digit of the escape before it.
  dovek_tools::agents::AgentSnapshot s{.agent_id = "agent-1",
                                       .task_name = "count",
                                       .state = AgentState::Starting,
                                       .workdir = std::string("sub/\xff\xfe") + "dir",
                                       .model = "m",
                                       .elapsed_ms = 1500,
                                       .result = std::nullopt,
                                       .sequence = 3};
  auto wire = snapshot_to_wire(s);
  EXPECT_EQ(wire.id, "agent-1");
  EXPECT_EQ(wire.task_name, "count");
  EXPECT_EQ(wire.state, v1::AgentState::Starting);
  EXPECT_EQ(static_cast<int>(wire.state), 1);
  // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(wire.workdir,
            "sub/\xef\xbf\xbd\xef\xbf\xbd"
            "dir");
  EXPECT_EQ(wire.model, "m");
  EXPECT_EQ(wire.elapsed_ms, 1500u);
  EXPECT_EQ(wire.sequence, 3u);
  EXPECT_FALSE(wire.result.has_value());

  // Comparing by name catches a state that was moved or inserted in only one of the enums.
  const std::pair<AgentState, v1::AgentState> states[] = {{AgentState::Running, v1::AgentState::Running},
                                                          {AgentState::Completed, v1::AgentState::Completed},
                                                          {AgentState::Failed, v1::AgentState::Failed},
                                                          {AgentState::Interrupted, v1::AgentState::Interrupted}};
  for (const auto& [mine, theirs] : states) {
    s.state = mine;
    EXPECT_EQ(snapshot_to_wire(s).state, theirs);
  }
  // An agent that ended with empty text still has a result, so the optional must stay set.
  s.result = "";
  EXPECT_EQ(snapshot_to_wire(s).result, std::optional<std::string>(""));
}

}  // namespace

}  // namespace dovek_app_server
