/*
 * Checks ProjectionScan from the outside: the tests build JSON lines as text, feed them through
 * scan() and look at the projection or its absence. The helpers user() and assistant() build whole
 * lines around a given text, and the tests vary one part, such as the length of a text or the
 * number of calls, to land on either side of a limit. Feeding the same line in small pieces must
 * not change the result.
 */
#include <gtest/gtest.h>

#include "session-store/projection_scan.h"

namespace dovek_session_store::projection_scan {
namespace {

using L = BoundedExtractionLine;

constexpr std::string_view kTs = R"("ts":"2025-01-01T00:00:00Z")";

std::optional<L> scan(std::string_view line, size_t max_text = 65536, size_t piece = SIZE_MAX) {
  ProjectionScan s(max_text);
  // With the default piece, substr clamps the huge count to the line, and the step ends the loop
  // after one feed. An empty line feeds nothing.
  for (size_t i = 0; i < line.size(); i += piece) s.feed(line.substr(i, piece));
  return std::move(s).finish();
}

// The text goes in as it is, so a caller writes JSON escapes itself and can also plant raw bad
// bytes.
std::string user(std::string_view text) {
  return R"({"kind":"user",)" + std::string(kTs) + R"(,"data":{"text":")" + std::string(text) +
         R"(","agent_messages":[]}})" + "\n";
}

std::string assistant(std::string_view text, const std::vector<std::string>& names = {}) {
  std::string calls;
  for (const auto& n : names) {
    if (!calls.empty()) calls += ",";
    calls += R"({"call_id":"c","name":")" + n + R"(","arguments":{},"surface":"generic"})";
  }
  return R"({"kind":"assistant",)" + std::string(kTs) + R"(,"data":{"text":")" + std::string(text) +
         R"(","tool_calls":[)" + calls + "]}}\n";
}

TEST(ProjectionScanTest, ProjectsTheKindsItKnows) {
  auto u = scan(user("hello"));
  ASSERT_TRUE(u);
  EXPECT_EQ(std::get<L::UserText>(u->value).text, "hello");
  // The time in kTs as seconds since the Unix epoch.
  EXPECT_EQ(u->ts.seconds, 1735689600);

  auto a = scan(assistant("hi", {"shell", "memory_search"}));
  ASSERT_TRUE(a);
  // The flags are, in order: stopped early, has tool calls, used a memory tool.
  EXPECT_EQ(std::get<L::Assistant>(a->value), (L::Assistant{false, true, true}));
  EXPECT_EQ(std::get<L::Assistant>(scan(assistant("hi", {"memory"}))->value), (L::Assistant{false, true, false}));

  auto r = scan(R"({"kind":"tool_result",)" + std::string(kTs) +
                R"(,"data":{"call_id":"c9","content":"x","is_error":true}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<L::ToolResult>(r->value), (L::ToolResult{"c9", true}));
  EXPECT_TRUE(std::holds_alternative<L::OtherTurn>(
      scan(R"({"kind":"goal_turn",)" + std::string(kTs) + R"(,"data":{"text":"g"}})")->value));
  EXPECT_TRUE(std::holds_alternative<L::Bookkeeping>(
      scan(R"({"kind":"usage",)" + std::string(kTs) + R"(,"data":[1,2]})")->value));
}

TEST(ProjectionScanTest, LimitsAndMalformedLinesGiveNothing) {
  std::string key32(32, 'k'), key33(33, 'k');
  std::string many_calls;
  struct Case {
    std::string line;
    bool projected;
  } cases[] = {
      {user(std::string(100, 't')), true},
      {user(std::string(101, 't')), false},
      {R"({"data":{"text":"x","agent_messages":[]},"kind":"user",)" + std::string(kTs) + "}", false},
      {R"({"kind":"user",)" + std::string(kTs) + R"(,"data":{"text":"x","agent_messages":[],")" + key32 + R"(":1}})",
       true},
      {R"({"kind":"user",)" + std::string(kTs) + R"(,"data":{"text":"x","agent_messages":[],")" + key33 + R"(":1}})",
       false},
      {R"({"kind":"user",)" + std::string(kTs) + R"(,"data":{"text":"x","agent_messages":[],"a\u0062":1}})", false},
      {R"({"kind":"us\u0065r",)" + std::string(kTs) + R"(,"data":{"text":"x","agent_messages":[]}})", false},
      {R"({"kind":"turn_complete",)" + std::string(kTs) + "}", false},
      {R"({"kind":"usage","data":{}})", false},
      {R"({"kind":"usage","ts":"yesterday","data":{}})", false},
      {user("ctl\x01"), false},
      {user("bad \xc0\xaf utf8"), false},
      {user("\xed\xa0\x80"), false},
      {R"({"kind":"user",)" + std::string(kTs) + R"(,"data":{"text":"open)", false},
      {std::string(128, '[') + std::string(128, ']'), false},
  };
  // The text limit here is 100 bytes, which is why 100 letters pass and 101 fail. The keys of 32
  // and 33 bytes straddle the key limit in the same way.
  for (const auto& c : cases) EXPECT_EQ(scan(c.line, 100).has_value(), c.projected) << c.line.substr(0, 120);

  std::vector<std::string> names64(64, "shell"), names65(65, "shell");
  EXPECT_TRUE(scan(assistant("x", names64)));
  EXPECT_FALSE(scan(assistant("x", names65)));
}

TEST(ProjectionScanTest, LongStringsAreCutButKeepTheirEscapes) {
  // A 100,000-byte assistant text is projected from a short copy.
  EXPECT_TRUE(scan(assistant(std::string(100000, 'a'))));
  // Escapes are kept whole, so only the copy's own bound can fail the line.
  std::string escapes;
  for (int i = 0; i < 20000; ++i) escapes += "\\n";
  auto result = [&](const std::string& content) {
    return R"({"kind":"tool_result",)" + std::string(kTs) + R"(,"data":{"call_id":"c","content":")" + content + "\"}}";
  };
  EXPECT_TRUE(scan(result(escapes + std::string(5000, 'x') + "\\u00e9")));
  std::string too_many;
  // 140,000 two-byte escapes make 280,000 bytes that may not be cut, while the 40,000 bytes of
  // escapes above still fit, so the copy's bound lies between the two.
  for (int i = 0; i < 140000; ++i) too_many += "\\n";
  EXPECT_FALSE(scan(result(too_many)));
}

TEST(ProjectionScanTest, PiecesGiveTheSameResultAsTheWholeLine) {
  std::string line = assistant("caf\xc3\xa9 \\u00e9 \\\"q\\\"", {"memory_write"});
  auto whole = scan(line);
  ASSERT_TRUE(whole);
  for (size_t piece : {1, 2, 3, 7}) EXPECT_EQ(scan(line, 65536, piece), whole) << piece;
  // E2 opens a three-byte character and 82 leaves one byte owing, so the closing quote must fail
  // the line.
  std::string bad = user("a\xe2\x82");
  for (size_t piece : {1, 2}) EXPECT_FALSE(scan(bad, 65536, piece));
}

}  // namespace
}  // namespace dovek_session_store::projection_scan
