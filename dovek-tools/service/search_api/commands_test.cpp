/*
 * Runs argument texts through read_args and then commands(), and compares the refusal messages or
 * the resulting lists. Starting from JSON means that each case also has to read cleanly first, and
 * the helper marks the ones that don't. The first test fixes the rules and which one wins when
 * several are broken, the second the byte total at its exact limit, and the third the order of
 * items and the numbers given to enumerations.
 */
#include "dovek-tools/service/search_api/commands.h"

#include <gtest/gtest.h>

namespace dovek_tools::search_api {
namespace {

// The Invalid message of a batch, or "" when it checks out.
std::string refusal(const std::string& text) {
  auto args = read_args(text);
  // The prefix keeps a reading error from passing for a refusal by commands(), so a typing slip in
  // a case's JSON fails the test.
  if (!args) return "unreadable: " + args.error().message();
  auto c = commands(std::move(*args));
  if (c) return "";
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used in
  // a function that returns a string.
  EXPECT_EQ(c.error().kind(), WebToolError::Kind::Invalid);
  return c.error().message();
}

// Joins the copies with nothing between them, for building long strings; repeat() below puts
// commas between them, for JSON lists.
std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string repeat(std::string_view item, int n) {
  std::string out;
  // The comma goes before each item but the first, so there is none at the end, which JSON would
  // not allow.
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(item);
  return out;
}

TEST(WebCommands, ChecksCountsAndRecordsInOrder) {
  const std::string p = "Invalid web_run arguments: ";
  const std::string q = R"({"q":"x"})";
  const std::string open = R"({"ref_id":"https://a"})";
  // An empty refusal means that the batch must pass. Limits are tested close to the edge: a
  // recency of 3650 passes and 3651 fails, a price of 1000000 passes and 1000000.5 fails. Four
  // searches with five opens break only the total of 8, while nine finance items already break the
  // limit of one list. An empty list beside a blank query reports the list, because the search
  // lists are all counted before any of their records is checked.
  struct Case {
    std::string args, refusal;
  } cases[] = {
      {"{}", "require 1-8 operations and at most 16 KiB decoded strings"},
      {R"({"search_query":[)" + repeat(q, 4) + R"(],"open":[)" + repeat(open, 5) + "]}",
       "require 1-8 operations and at most 16 KiB decoded strings"},
      {R"({"search_query":[)" + q + R"(],"open":[]})", "supplied command arrays must contain 1-8 items"},
      {R"({"finance":[)" + repeat(R"({"ticker":"A","type":"fund"})", 9) + "]}",
       "supplied command arrays must contain 1-8 items"},
      {R"({"search_query":[)" + repeat(q, 2) + R"(],"news_query":[)" + repeat(q, 2) + R"(],"image_query":[)" + q + "]}",
       "at most 4 searches"},
      // Counts win over a bad record in an earlier list.
      {R"({"search_query":[{"q":"  "}],"image_query":[]})", "supplied command arrays must contain 1-8 items"},
      {R"({"search_query":[{"q":"   "}]})", "query cannot be blank"},
      {R"({"search_query":[{"q":")" + std::string(1025, 'a') + R"("}]})", "empty or oversized argument string"},
      {R"({"news_query":[{"q":"a","domains":["a","b","c","d","e","f"]}]})", "at most 5 domains"},
      {R"({"news_query":[{"q":"a","domains":[""]}]})", "empty or oversized argument string"},
      {R"({"image_query":[{"q":"a","recency":0}]})", "recency must be 1-3650 days"},
      {R"({"image_query":[{"q":"a","recency":3651}]})", "recency must be 1-3650 days"},
      {R"({"image_query":[{"q":"a","recency":3650}]})", ""},
      {R"({"literature_search_query":[{"q":"a","domains":["x.org"]}]})", ""},
      {R"({"places_query":[{"q":"\t"}]})", "query cannot be blank"},
      {R"({"time":[{"utc_offset":"+05:30"},{"utc_offset":"-23:59"},{"utc_offset":"+00:00"}]})", ""},
      {R"({"time":[{"utc_offset":"+24:00"}]})", "utc_offset must be signed HH:MM, up to 23:59"},
      {R"({"time":[{"utc_offset":"05:30"}]})", "utc_offset must be signed HH:MM, up to 23:59"},
      {R"({"time":[{"utc_offset":"+5:30"}]})", "utc_offset must be signed HH:MM, up to 23:59"},
      {R"({"time":[{"utc_offset":"+05:60"}]})", "utc_offset must be signed HH:MM, up to 23:59"},
      {R"({"time":[{"utc_offset":"+05:30 "}]})", "utc_offset must be signed HH:MM, up to 23:59"},
      {R"({"click":[{"ref_id":"r","id":1000}]})", "link id must be 0-999"},
      {R"({"click":[{"ref_id":"","id":1}]})", "empty or oversized argument string"},
      {R"({"find":[{"ref_id":"r","pattern":""}]})", "empty or oversized argument string"},
      {R"({"finance":[{"ticker":"BRK.B","type":"equity"},{"ticker":"^GSPC","type":"index","market":"USA"}]})", ""},
      {R"({"finance":[{"ticker":"AAPL!","type":"equity"}]})", "invalid ticker"},
      {R"({"finance":[{"ticker":"BTC","type":"crypto","market":""}]})", ""},
      {R"({"finance":[{"ticker":"BTC","type":"crypto","market":"USD"}]})",
       "use an uppercase three-letter market, or an empty market for crypto"},
      {R"({"finance":[{"ticker":"A","type":"equity","market":""}]})",
       "use an uppercase three-letter market, or an empty market for crypto"},
      {R"({"finance":[{"ticker":"A","type":"equity","market":"usa"}]})",
       "use an uppercase three-letter market, or an empty market for crypto"},
      {R"({"shopping_query":[{"q":"a","max_price":0}]})", "shopping query exceeds 400 characters or invalid max_price"},
      {R"({"shopping_query":[{"q":"a","max_price":1000000.5}]})",
       "shopping query exceeds 400 characters or invalid max_price"},
      {R"({"shopping_query":[{"q":"a","max_price":1000000,"condition":"used","locale":"GB"}]})", ""},
      {R"({"shopping_query":[{"q":")" + std::string(401, 'a') + R"("}]})",
       "shopping query exceeds 400 characters or invalid max_price"},
      // 400 characters of two bytes each pass: the limit counts characters.
      {R"({"shopping_query":[{"q":")" + times("\u00e9", 400) + R"("}]})", ""},
      {R"({"shopping_query":[{"q":"a","locale":"gb"}]})", "unsupported shopping locale"},
      {R"({"shopping_query":[{"q":"a","condition":"refurbished"}]})", "condition must be new or used"},
  };
  // The shared prefix is added only where a refusal is expected, and the printed arguments are cut
  // to 120 bytes because some cases carry over a thousand.
  for (const auto& c : cases) {
    // Every refusal reads as the tool shows it.
    EXPECT_EQ(refusal(c.args), c.refusal.empty() ? "" : p + c.refusal) << c.args.substr(0, 120);
  }
}

TEST(WebCommands, DecodedStringsAreCountedUnescaped) {
  // Two finds of 8,192 bytes of reference: 16,384 bytes with 1 byte of pattern each would be over;
  // the references are shortened so the batch sits exactly at the limit, then one byte beyond it.
  auto batch = [](size_t second_ref) {
    // The first reference stays at 8191 bytes and only the second varies, so both remain within
    // the 8192 bytes allowed for one reference and only the total can be broken.
    return R"({"find":[{"ref_id":")" + std::string(8191, 'r') + R"(","pattern":"p"},{"ref_id":")" +
           std::string(second_ref, 'r') + R"(","pattern":"p"}]})";
  };
  // 8191 + 1 + 8191 + 1 = 16384 bytes, exactly the limit.
  EXPECT_EQ(refusal(batch(8191)), "");
  // One byte more gives 16385. The message is the one for the whole batch, which shows that no
  // single string was refused.
  EXPECT_EQ(refusal(batch(8192)),
            "Invalid web_run arguments: require 1-8 operations and at most 16 KiB decoded strings");
  // "\u0041" is one decoded byte, not six: 4,000 + 8,192 bytes pass, 24,000 + 8,192 would not.
  std::string escaped =
      R"({"open":[{"ref_id":")" + times(R"(\u0041)", 4000) + R"("},{"ref_id":")" + std::string(8192, 'b') + R"("}]})";
  // The raw text is 24000 + 8192 bytes plus 38 of JSON around them, 32230 in all, so it still fits
  // the 32768 that read_args accepts. Decoded, the references come to 12192 bytes.
  EXPECT_EQ(refusal(escaped), "");
}

TEST(WebCommands, KeepOrderAndNumberTheEnumerations) {
  auto args =
      read_args(R"({"response_length":"long","finance":[{"ticker":"A","type":"fund"},{"ticker":"B","type":"index"}],)"
                R"("time":[{"utc_offset":"+01:00"}],"search_query":[{"q":"one"},{"q":"two","recency":7}]})");
  // Must stop the test on failure, since the next line dereferences args.
  ASSERT_TRUE(args);
  auto c = commands(std::move(*args));
  ASSERT_TRUE(c);
  // Long has the value 2 and is sent as 3.
  EXPECT_EQ(c->response_length, 3u);
  ASSERT_EQ(c->finance.size(), 2u);
  // Fund has the value 1 and becomes 2, and Index goes from 3 to 4 below. The market that was not
  // given stays absent and does not turn into an empty string.
  EXPECT_EQ(c->finance[0], (FinanceCommand{"A", 2, std::nullopt}));
  EXPECT_EQ(c->finance[1].type, 4u);
  ASSERT_EQ(c->search_query.size(), 2u);
  EXPECT_EQ(c->search_query[1].q, "two");
  EXPECT_EQ(c->search_query[1].recency, 7u);
  EXPECT_EQ(c->time.size(), 1u);
  // Keys that were not given arrive as empty vectors, as WebCommands has no separate state for an
  // absent list.
  EXPECT_TRUE(c->open.empty() && c->news_query.empty());
  // Without the response_length key, Args keeps Short (0), which is sent as 1.
  auto short_by_default = commands(*read_args(R"({"open":[{"ref_id":"r"}]})"));
  ASSERT_TRUE(short_by_default);
  EXPECT_EQ(short_by_default->response_length, 1u);
}

}  // namespace
}  // namespace dovek_tools::search_api
