/*
 * Pins each listed agent's number and stored word as literals, so renumbering fails here even if
 * both conversions still agree with each other.
 */
#include "dovek-protocol/v1/backend.h"

#include <gtest/gtest.h>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_protocol::v1 {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_session_store::external_agent::ExternalAgent;

// Clients and saved transcripts depend on both the numbers and the words.
TEST(ExternalAgentBackend, NumbersAndStoredWords) {
  struct Row {
    ExternalAgent agent;
    int32_t number;
    std::string_view stored;
  };
  for (const Row& row : {Row{ExternalAgent::Codex, 2, "codex"}, Row{ExternalAgent::Pi, 3, "pi"},
                         Row{ExternalAgent::Claude, 4, "claude"}}) {
    // Names the row in a failure, since all rows share these expectations.
    SCOPED_TRACE(row.stored);
    EXPECT_EQ(v1::number(v1::backend(row.agent)), row.number);
    // Starts from the literal, not from backend()'s result: 3 must give Pi.
    EXPECT_EQ(v1::external_agent(static_cast<v1::Backend>(row.number)), row.agent);
    EXPECT_EQ(dovek_formats::enum_name(row.agent), row.stored);
  }
  // Values just outside 2 to 4, and a negative one, must yield no agent.
  for (int32_t own : {0, 1, 5, -1}) EXPECT_FALSE(v1::external_agent(static_cast<v1::Backend>(own))) << own;
}

}  // namespace

}  // namespace dovek_protocol::v1
