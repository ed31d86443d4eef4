/*
 * Checks target resolution on its own, then both tools from JSON arguments to the text the model
 * would get. The tools run over a fake messenger that returns canned listings and errors and
 * records what it was asked. Its records also show which checks come before a listing or a send.
 */
#include "dovek-tools/service/root_messaging/tools.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-tools/service/root_messaging/definitions.h"
#include "testing/block_on.h"

namespace dovek_tools::root_messaging {
namespace {

// A listing entry whose other fields follow from the id: the short id is its first eight
// characters and the directory ends in it. The default state is listed as idle.
RootAgentSummary agent(std::string id, dovek_session_store::root_agents::RootAgentState state = {}) {
  return RootAgentSummary{.session_id = id,
                          .short_id = id.substr(0, 8),
                          .cwd = "/work/" + id,
                          .model = "m",
                          .title = std::nullopt,
                          .state = state};
}

// Setting an error field makes the matching call fail until it is reset. The records are mutable
// because the interface's methods are const.
class FakeMessenger final : public RootAgentMessenger {
 public:
  dovek_async::Async<std::expected<std::vector<RootAgentSummary>, std::string>> list_root_agents() const override {
    // Counted before the error is looked at, so failed listings count too.
    ++lists;
    if (list_error) co_return std::unexpected(*list_error);
    co_return agents;
  }
  dovek_async::Async<std::expected<RootMessageReceipt, std::string>> send_root_message(
      std::string recipient, std::string call_id, std::string body, bool expect_reply) const override {
    // Recorded before the error is looked at, so a refused send can still be examined.
    sent.push_back({recipient, call_id, body, expect_reply ? "reply" : "no reply"});
    if (send_error) co_return std::unexpected(*send_error);
    co_return RootMessageReceipt{
        .delivery_id = "d-1", .recipient_session_id = recipient, .sequence = 4, .expect_reply = expect_reply};
  }
  std::vector<RootAgentSummary> agents;
  std::optional<std::string> list_error;
  std::optional<std::string> send_error;
  mutable int lists = 0;
  mutable std::vector<std::vector<std::string>> sent;
};

TEST(RootTarget, ResolvesExactIdsAndUniquePrefixes) {
  // These two ids part at the seventh character, so eight are enough to tell them apart; the pair
  // below parts only at the tenth, so the same length is ambiguous.
  const std::vector<RootAgentSummary> two = {agent("abcdef0123"), agent("abcdef9999")};
  const std::vector<RootAgentSummary> close = {agent("abcdef0123"), agent("abcdef0124")};
  struct Row {
    const std::vector<RootAgentSummary>* agents;
    const char* target;
    const char* want;  // the id, or the error text
  };
  const Row rows[] = {
      {&two, "ABCDEF01", "abcdef0123"},
      {&two, "  abcdef9999 ", "abcdef9999"},
      {&two, "\tABCDEF9999\u3000", "abcdef9999"},
      {&two, "abcdef", "message_root_agent target prefix must be at least 8 characters"},
      {&two, "abcdef0", "message_root_agent target prefix must be at least 8 characters"},
      {&two, "abcdef00", "message_root_agent target not found: abcdef00"},
      {&close, "abcdef01", "message_root_agent target is ambiguous: abcdef01"},
      {&close, " \n", "message_root_agent target must not be blank"},
  };
  for (const Row& row : rows) {
    auto got = resolve_target(*row.agents, row.target);
    // Success and error collapse to one string, which lets a single column hold either
    // expectation.
    EXPECT_EQ(got ? *got : got.error(), row.want) << row.target;
  }
}

class RootToolsTest : public ::testing::Test {
 protected:
  // Runs the tool to its end and gives its output or its error as text; errors from the tool
  // bodies arrive with the prefix "ToolCallError: ".
  std::string call(const std::shared_ptr<const mirel_core::tool::ToolDyn>& tool, std::string args) {
    auto r = dovek_testing::block_on_value(rt.executor(), tool->call(std::move(args)));
    return r ? *r : r.error().to_string();
  }
  std::shared_ptr<FakeMessenger> messenger = std::make_shared<FakeMessenger>();
  dovek_async::Runtime rt{1, 1};
};

TEST_F(RootToolsTest, ListsSortedByIdWithTheirState) {
  auto tool = list_root_agents_tool(messenger, list_root_agents_definition());
  // No sessions is a success with an empty array.
  EXPECT_EQ(call(tool, "{}"), "[]");
  // Given in descending order, so the expected text below holds only if the tool sorts.
  messenger->agents = {agent("bbbbbbbb-2", dovek_session_store::root_agents::RootAgentState::Busy),
                       agent("aaaaaaaa-1")};
  // An empty array and an object with an unknown key are both accepted as arguments for a tool
  // that takes none.
  EXPECT_EQ(call(tool, "[]"), call(tool, R"({"ignored":1})"));
  EXPECT_EQ(call(tool, R"({"ignored":1})"),
            "[\n  {\n    \"session_id\": \"aaaaaaaa-1\",\n    \"short_id\": \"aaaaaaaa\",\n    \"cwd\": "
            "\"/work/aaaaaaaa-1\",\n    \"model\": \"m\",\n    \"title\": null,\n    \"state\": \"idle\"\n  },\n  {\n "
            "   \"session_id\": \"bbbbbbbb-2\",\n    \"short_id\": \"bbbbbbbb\",\n    \"cwd\": \"/work/bbbbbbbb-2\",\n "
            "   \"model\": \"m\",\n    \"title\": null,\n    \"state\": \"busy\"\n  }\n]");
  messenger->agents.push_back(agent("cccccccc-3"));
  // The byte 0xff never occurs in UTF-8. One such path fails the whole listing, though the other
  // two agents could be written.
  messenger->agents.back().cwd = "/work/\xff";
  EXPECT_EQ(call(tool, "{}"), "ToolCallError: path contains invalid UTF-8 characters");
  // The bad path is still in place, but the messenger's error comes first because nothing is
  // printed after a failed listing.
  messenger->list_error = "root-agent registry is unreadable";
  EXPECT_EQ(call(tool, "{}"), "ToolCallError: root-agent registry is unreadable");
}

TEST_F(RootToolsTest, SendsToTheResolvedSessionWithTheCallId) {
  messenger->agents = {agent("abcdef0123"), agent("abcdef9999")};
  auto tool = message_root_agent_tool(messenger, "call-7", message_root_agent_definition());
  EXPECT_EQ(call(tool, R"({"target":"ABCDEF01","message":"hi"})"),
            "{\n  \"delivery_id\": \"d-1\",\n  \"recipient_session_id\": \"abcdef0123\",\n  \"sequence\": 4,\n  "
            "\"expect_reply\": true\n}");
  (void)call(tool, R"({"target":"abcdef9999","message":"x","expect_reply":false})");
  (void)call(tool, R"({"target":"abcdef9999","message":"y","expect_reply":null})");
  // The three sends leave expect_reply out, set it to false and set it to null; the null one must
  // count as the default, true.
  ASSERT_EQ(messenger->sent.size(), 3u);
  EXPECT_EQ(messenger->sent[0], (std::vector<std::string>{"abcdef0123", "call-7", "hi", "reply"}));
  EXPECT_EQ(messenger->sent[1][3], "no reply");
  EXPECT_EQ(messenger->sent[2][3], "reply");

  // Message checks come before anything is asked; the target's after the listing.
  messenger->sent.clear();
  // Remembered so that the two refused messages below can be shown to have caused no listing.
  const int lists = messenger->lists;
  EXPECT_EQ(call(tool, R"({"target":"abcdef0123","message":" \n "})"),
            "ToolCallError: message_root_agent message must not be blank");
  EXPECT_EQ(call(tool, R"({"target":"abcdef0123","message":")" + std::string(32769, 'x') + "\"}"),
            "ToolCallError: message_root_agent message exceeds the 32768 byte limit");
  EXPECT_EQ(messenger->lists, lists);
  // Exactly at the limit, so it is sent; an opening brace is enough to tell a receipt from an
  // error.
  EXPECT_EQ(call(tool, R"({"target":"abcdef0123","message":")" + std::string(32768, 'x') + "\"}").substr(0, 1), "{");
  EXPECT_EQ(call(tool, R"({"target":" ","message":"ok"})"),
            "ToolCallError: message_root_agent target must not be blank");
  // One listing for the message at the limit and one for the blank target, which is refused only
  // after listing.
  EXPECT_EQ(messenger->lists, lists + 2);
  messenger->list_error = "listing failed";
  EXPECT_EQ(call(tool, R"({"target":" ","message":"ok"})"), "ToolCallError: listing failed");
  // Just the message at the limit was sent since the records were cleared.
  EXPECT_EQ(messenger->sent.size(), 1u);

  // Control characters are the messenger's business; its refusal reaches the model unchanged.
  messenger->list_error.reset();
  messenger->send_error = "recipient mailbox is full";
  EXPECT_EQ(call(tool, R"({"target":"abcdef0123","message":"a\rb\u0001"})"),
            "ToolCallError: recipient mailbox is full");
  // The refused send is the second record, and its body shows the control characters arriving
  // decoded and unaltered.
  ASSERT_EQ(messenger->sent.size(), 2u);
  EXPECT_EQ(messenger->sent[1][2], "a\rb\x01");
}

}  // namespace
}  // namespace dovek_tools::root_messaging
