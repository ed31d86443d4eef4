/*
 * Runs a table of message texts through OversizedMessage and compares the request id it reports
 * with the expected one, feeding each text both in one piece and in single bytes.
 */
#include "dovek-mcp/client/messages.h"

#include <gtest/gtest.h>

namespace dovek_mcp::client {
namespace {

// Which request a message too long to keep answers, whole or fed one byte at a time.
TEST(OversizedMessageTest, AnsweredRequest) {
  struct Case {
    std::string text;
    std::optional<uint64_t> id;
  };
  // Only an unsigned integer id at the top level counts, in any member order: the second case
  // passes over the nested 3 and the quoted 5 and gives 12. A method member, an unclosed object or
  // an outer array gives no id.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})", 7},
      {R"({"result":{"id":3,"t":"a\"id\":5","u":["}"]},"jsonrpc":"2.0","id":12})", 12},
      {R"( { "id" : 42 , "error" : [1,{"id":2}] } )", 42},
      {R"({"result":"\\","id":9})", 9},
      {R"({"idx":1,"xid":3,"id":2,"result":null})", 2},
      {R"({"jsonrpc":"2.0","id":"7","result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":-1,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":7,"result":{})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({"id":100000000000000000000000000000000000,"result":{}})", std::nullopt},
      {R"({"id" 7})", std::nullopt},
  };
  for (const auto& k : cases) {
    OversizedMessage whole;
    whole.feed(k.text);
    EXPECT_EQ(whole.answered_request(), k.id) << k.text;
    OversizedMessage bytewise;
    for (char c : k.text) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.answered_request(), k.id) << k.text;
  }
}

}  // namespace
}  // namespace dovek_mcp::client
