/*
 * Pins down how web_run's argument text is read and how its errors are worded. The reading tests
 * go through read_args and compare whole records or exact messages, including line and column, so
 * a change in wording or position fails here. The remaining tests cover the size limit, the
 * running count of checked_list, and the texts made by web_result_json and WebToolError::message.
 */
#include "dovek-tools/service/search_api/args.h"

#include <gtest/gtest.h>

namespace dovek_tools::search_api {
namespace {

// Gives an empty string when the text reads without error, so an error case that is wrongly
// accepted shows up as a mismatch with its expected message.
std::string error_of(std::string_view text) {
  auto r = read_args(text);
  return r ? std::string() : r.error().message();
}

TEST(WebRunArgs, Reads) {
  // Covers two lenient forms at once: an enumeration written as an object with a null value, and
  // whitespace after the closing brace.
  auto a = read_args(
      R"({"search_query":[{"q":"x","recency":7,"domains":["a.org"]}],"shopping_query":[{"q":"s","max_price":25}],"response_length":{"long":null}} )"
      "\n");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->search_query, (std::vector<Query>{{"x", 7u, std::vector<std::string>{"a.org"}}}));
  EXPECT_EQ(a->shopping_query->front().max_price, 25.0);
  EXPECT_EQ(a->response_length, ResponseLength::Long);
  EXPECT_EQ(a->news_query, std::nullopt);

  auto empty = read_args("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Args{});
  // Reading keeps the empty list as present and does not refuse it; the 1-8 rule belongs to the
  // later checks.
  EXPECT_EQ(read_args(R"({"search_query":[]})")->search_query, std::vector<Query>{});
  // The outer array stands for Args itself, so its first element becomes search_query and the
  // fields after it keep their defaults.
  EXPECT_EQ(read_args(R"([[{"q":"x"}]])")->search_query, (std::vector<Query>{{"x", std::nullopt, std::nullopt}}));
  EXPECT_EQ(read_args(R"({"click":[["r",3]],"finance":[{"ticker":"T","type":"index"}]})")->finance->front().type,
            FinanceKind::Index);
}

TEST(WebRunArgs, Errors) {
  const std::string p = "Invalid web_run arguments: ";
  // Columns count from 1 and point at the last byte taken in: in {"search_query":null} the null
  // fills columns 17 to 20, so 20 is reported. A missing field is reported at the closing brace of
  // its record, an unknown one at the closing quote of its key. 4294967296 is one more than a
  // uint32_t can hold. In the nested case three brackets open Args, a list and a Query, and the
  // fourth stands where q should be.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", p + "EOF while parsing a value at line 1 column 0"},
      {R"({"search_query":null})", p + "invalid type: null, expected a sequence at line 1 column 20"},
      {R"({"search_query":[{"q":"x","recency":null}]})", p + "invalid type: null, expected u32 at line 1 column 40"},
      {R"({"search_query":[{"q":"x","Q":"y"}]})",
       p + "unknown field `Q`, expected one of `q`, `recency`, `domains` at line 1 column 29"},
      {R"({"click":[{"ref_id":"a"}]})", p + "missing field `id` at line 1 column 24"},
      {R"({"click":[{"id":3}]})", p + "missing field `ref_id` at line 1 column 18"},
      {R"({"search_query":[{"q":"x","recency":4294967296}]})",
       p + "invalid value: integer `4294967296`, expected u32 at line 1 column 46"},
      {R"({"search_query":[{"q":"x","recency":-1}]})",
       p + "invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {R"({"search_query":[{"q":"x","recency":1.0}]})",
       p + "invalid type: floating point `1.0`, expected u32 at line 1 column 39"},
      {R"({"response_length":"LONG"})",
       p + "unknown variant `LONG`, expected one of `short`, `medium`, `long` at line 1 column 25"},
      {R"({"response_length":3})", p + "invalid type: integer `3`, expected variant identifier at line 1 column 20"},
      {R"(["a"])", p + "invalid type: string \"a\", expected a sequence at line 1 column 4"},
      {R"({"find":[["page1"]]})", p + "invalid length 1, expected struct Find with 2 elements at line 1 column 18"},
      {R"({"open":[{"ref_id":"a"}]}x)", p + "trailing characters at line 1 column 26"},
      {R"({"verbose":true})",
       p + "unknown field `verbose`, expected one of `search_query`, `news_query`, `image_query`, `time`, "
           "`literature_search_query`, `open`, `click`, `find`, `finance`, `places_query`, `shopping_query`, "
           "`response_length` at line 1 column 10"},
      {R"({"open":[{"ref_id":"a","x":1}]})",
       p + "unknown field `x`, expected `ref_id` or `lineno` at line 1 column 26"},
      {R"({"time":[{"utc":"+01:00"}]})", p + "unknown field `utc`, expected `utc_offset` at line 1 column 15"},
      // Read as it streams: the first misplaced value fails before the depth matters.
      {std::string(128, '[') + std::string(128, ']'),
       p + "invalid type: sequence, expected a string at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(WebRunArgs, SizeBound) {
  // Two bytes of braces and 32766 spaces make exactly 32768 bytes, which is still accepted.
  std::string at_limit = "{}" + std::string(kMaxArgumentBytes - 2, ' ');
  EXPECT_TRUE(read_args(at_limit));
  // One more space is refused although the JSON is unchanged, because the limit is on the raw text
  // and not on its content.
  EXPECT_EQ(error_of(at_limit + " "), "Invalid web_run arguments: arguments exceed 32 KiB");
}

TEST(WebRunArgs, CheckedList) {
  size_t count = 0;
  EXPECT_EQ(checked_list<Click>(std::nullopt, count)->size(), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(checked_list<Click>(std::vector<Click>(8), count)->size(), 8u);
  EXPECT_EQ(count, 8u);
  // The nearest lengths outside 1-8. The count carried over from the accepted list shows whether a
  // refusal changes it.
  for (size_t n : {size_t{0}, size_t{9}}) {
    auto r = checked_list<Click>(std::vector<Click>(n), count);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid web_run arguments: supplied command arrays must contain 1-8 items");
  }
  // Still 8: neither the empty list nor the list of nine was added.
  EXPECT_EQ(count, 8u);
}

TEST(WebRun, ResultAndErrorTexts) {
  // The expected text is a raw literal, so the quote and the newline must appear as the two-byte
  // escapes \" and \n.
  EXPECT_EQ(web_result_json("a\"b\n", false), R"({"is_error":false,"output":"a\"b\n"})");
  EXPECT_EQ(web_result_json("", true), R"({"is_error":true,"output":""})");
  // A cancelled call and credentials without text share one message, while credentials with text
  // show that text alone, with no prefix.
  struct Case {
    WebToolError e;
    std::string_view text;
  } cases[] = {
      {WebToolError::cancelled(), "(cancelled by user)"},
      {WebToolError::credentials(std::nullopt), "(cancelled by user)"},
      {WebToolError::credentials("sign in again"), "sign in again"},
      {WebToolError::unavailable("not configured"), "Search API unavailable: not configured"},
      {WebToolError::invalid_endpoint(), "Search API endpoint is invalid"},
      {WebToolError::invalid_response(), "Search API returned invalid or oversized evidence"},
      {WebToolError::grpc("Unavailable"), "Search API RPC failed (Unavailable)"},
      {WebToolError::missing_grpc_status(),
       "Search API response is missing gRPC completion status; check the endpoint HTTP/2 proxy configuration"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

}  // namespace
}  // namespace dovek_tools::search_api
