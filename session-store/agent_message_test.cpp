/*
 * Exercises address parsing, the exact JSON text of a message and the errors of reading one. The
 * cases are tables of input and expected text, where a failure is compared by its full message.
 * Changing the wording of an error in the parser or in the formats library therefore breaks these
 * tests.
 */
#include "session-store/agent_message.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::agent_message {
namespace {

TEST(AgentAddressTest, ParsesAndDisplays) {
  // The second column holds the displayed address on success and the error text on failure, since
  // the loop compares whichever one the result has. Ids of 256 and 257 bytes stand on the two
  // sides of the length limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/root", "/root"},
      {"/root/agent_1", "/root/agent_1"},
      {"/root/" + std::string(256, 'a'), "/root/" + std::string(256, 'a')},
      {"/root/", "agent_id must not be empty"},
      {"/roots", "agent address must be /root or /root/<id>, got \"/roots\""},
      {"root", "agent address must be /root or /root/<id>, got \"root\""},
      {"", "agent address must be /root or /root/<id>, got \"\""},
      {"/x\"\n", "agent address must be /root or /root/<id>, got \"/x\\\"\\n\""},
      {"/root/a/b", "agent_id contains disallowed character '/'; allowed: [A-Za-z0-9_-]"},
      {"/root/" + std::string(257, 'a'), "agent_id too long (257 > 256 bytes)"},
  };
  for (const auto& [input, expected] : cases) {
    auto a = AgentAddress::try_from(input);
    EXPECT_EQ(a ? a->to_string() : a.error(), expected) << input;
  }
  EXPECT_TRUE(AgentAddress::try_from("/root")->is_root());
  EXPECT_EQ(AgentAddress::try_from("/root/x")->id()->str(), "x");
}

TEST(AgentMessageTest, SerializesCompactInFieldOrder) {
  // The sequence is the largest uint64_t, which a detour through a double would round. The message
  // mixes characters that need escaping (quote, tab) with ones written as they are (slash, é).
  AgentMessage m{18446744073709551615u, AgentAddress::root(), AgentAddress::agent(*AgentId::parse("kid-2")),
                 "a \"b\"\t/é"};
  std::string out;
  dovek_formats::Writer w(out);
  m.serialize(w);
  EXPECT_EQ(out, R"({"sequence":18446744073709551615,"from":"/root","to":"/root/kid-2","message":"a \"b\"\t/é"})");
  auto back = record_testing::read_data<AgentMessage>(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

TEST(AgentMessageTest, ReadErrors) {
  // "ok" marks input that reads successfully, including the array form. The third case also lacks
  // "message", yet the address error is the one reported, because the bad value is met before the
  // end of the object shows a field is missing.
  const std::vector<record_testing::ErrorCase> cases = {
      {R"({"sequence":1,"from":"/root","to":"/root","message":""})", "ok"},
      {R"([1,"/root","/root",""])", "ok"},
      {R"({"sequence":1,"from":"/root","to":"/root/"})", "agent_id must not be empty"},
      {R"({"sequence":1,"from":"/boot","to":"/root","message":""})",
       "agent address must be /root or /root/<id>, got \"/boot\""},
      {R"({"sequence":-1,"from":"/root","to":"/root","message":""})", "invalid value: integer `-1`, expected u64"},
      {R"({"from":"/root","to":"/root"})", "missing field `sequence`"},
      {R"({"sequence":1,"sequence":1,"from":"/root","to":"/root","message":""})", "duplicate field `sequence`"},
      {R"([1,"/root","/root"])", "invalid length 3, expected struct AgentMessage with 4 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct AgentMessage"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_testing::data_error<AgentMessage>(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace dovek_session_store::agent_message
