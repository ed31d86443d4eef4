// How MCP tool names split into server and tool, and how call results become tool outcomes:
// text, structured content, images and the browser's streamed output.

#include <gtest/gtest.h>

#include "dovek-mcp/dispatcher.h"
#include "execution-contracts/progress.h"
#include "formats/base64.h"
#include "formats/json_value.h"
#include "testing/images.h"

namespace dovek_mcp::dispatcher {
namespace {

namespace json = dovek_formats::json;

TEST(SplitNamespacedTest, Cases) {
  using P = std::optional<std::pair<std::string, std::string>>;
  // Only the first "__" after the prefix separates, so the tool part may hold more of them.
  EXPECT_EQ(split_namespaced("mcp__a__b__c"), (P{{"a", "b__c"}}));
  // An empty server part still counts as a split; a name with no second separator, as in the next
  // cases, gives nothing.
  EXPECT_EQ(split_namespaced("mcp____x"), (P{{"", "x"}}));
  EXPECT_EQ(split_namespaced("mcp__a"), P{});
  EXPECT_EQ(split_namespaced("mcp__"), P{});
  EXPECT_EQ(split_namespaced("shell"), P{});
}

TEST(RenderTest, Results) {
  auto text = [](std::string t) {
    return json::Value(json::Object{{"type", json::Value("text")}, {"text", json::Value(std::move(t))}});
  };
  auto result = [](json::Array content) {
    return json::Value(json::Object{{"content", json::Value(std::move(content))}});
  };
  EXPECT_EQ(render_result(result({}), false).text(), "(no content)");
  EXPECT_EQ(render_result(result({text("a"), text("b")}), false).text(), "a\n\nb");
  auto structured = json::Value(json::Object{{"content", json::Value(json::Array{})},
                                             {"structuredContent", json::Value(json::Object{{"a", json::Value(1)}})}});
  EXPECT_EQ(render_result(structured, false).text(), "[structured content]\n{\n  \"a\": 1\n}");
  auto null_structured =
      json::Value(json::Object{{"content", json::Value(json::Array{text("a")})}, {"structuredContent", json::Value()}});
  EXPECT_EQ(render_result(null_structured, false).text(), "a");
  // The marker takes 29 bytes, so 16355 of the 20000 letters stay. The letters are single bytes,
  // so the cut lands exactly on the limit, and the joined text is too short to be cut again.
  auto long_text = render_result(result({text(std::string(20000, 'x'))}), false).text();
  EXPECT_EQ(long_text.size(), 16384u);
  EXPECT_TRUE(long_text.ends_with("\n[MCP text content truncated]"));
  // The 4 bytes exceed the limit of 3 and the 14-byte marker does not fit either, so the marker's
  // own first 3 bytes are the result.
  EXPECT_EQ(truncate_with_marker("aa\xc3\xa9", 3 + 0, "L"), "\n[L");
  // 25 less the marker's 14 leaves 11 bytes, which would end inside the two-byte character. The
  // cut steps back to the 10 letters, and 10 + 14 gives 24.
  EXPECT_EQ(truncate_with_marker(std::string(10, 'a') + "\xc3\xa9" + std::string(30, 'b'), 25, "L").size(), 24u);

  std::string png = dovek_testing::png_image(2, 2);
  auto image = [](std::string data, std::string mime) {
    return json::Value(json::Object{
        {"type", json::Value("image")}, {"data", json::Value(std::move(data))}, {"mimeType", json::Value(mime)}});
  };
  auto good = render_result(result({image(dovek_formats::base64::encode(png), "image/png")}), false);
  EXPECT_FALSE(good.is_error);
  EXPECT_EQ(good.text(), "[Image attached: image/png, " + std::to_string(png.size()) + " bytes]");
  ASSERT_EQ(good.images.size(), 1u);
  // The declared type must equal the one found in the bytes; a valid PNG under another name is
  // refused and makes the result an error.
  auto wrong = render_result(result({image(dovek_formats::base64::encode(png), "image/jpeg")}), false);
  EXPECT_TRUE(wrong.is_error);
  EXPECT_EQ(wrong.text(), "[Image unavailable: unsupported image format or mismatched MIME type]");
  json::Array many;
  // One more than the 32 allowed. The same image counts afresh each time, so the last push is the
  // one refused, and its text closes the result.
  for (int i = 0; i < 33; ++i) many.push_back(image(dovek_formats::base64::encode(png), "image/png"));
  auto too_many = render_result(result(std::move(many)), false);
  EXPECT_TRUE(too_many.is_error);
  EXPECT_TRUE(too_many.text().ends_with("[Image unavailable: too many images in one tool result]"));
  // Two characters pass the length bound, so the refusal comes from the decoder.
  EXPECT_EQ(render_result(result({image("!!", "image/png")}), false).text(),
            "[Image unavailable: invalid image encoding]");

  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  // The sends are over when this returns, so the loop below can drain the channel without waiting.
  stream_browser_outcome(tx, true, ToolOutcome::ok("one\ntwo\n"));
  std::vector<std::string> got;
  while (auto c = rx.try_recv()) got.push_back(*c);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", ""}));
}

}  // namespace
}  // namespace dovek_mcp::dispatcher
