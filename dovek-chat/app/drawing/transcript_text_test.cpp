// The small text rules the transcript's renderers share.

#include <gtest/gtest.h>

#include "dovek-chat/session/replay/server.h"
#include "dovek-tui/completed_tool.h"
#include "dovek-tui/custom_terminal/url_like.h"
#include "dovek-tui/markdown.h"
#include "dovek-tui/skill_mentions.h"
#include "dovek-tui/slash_popup.h"

namespace dovek_chat::app::drawing {

namespace {

// A token is a slash and a known skill name standing as a whole word. Both visualize and model are
// built-in names and skills here, yet only visualize comes back as a mention.
TEST(TranscriptText, SkillMentionTokens) {
  const std::set<std::string, std::less<>> skills{"review", "visualize", "model"};
  auto builtin = [](std::string_view n) { return n == "visualize" || n == "model"; };
  // The ideographic space U+3000 separates words too. In x/review the slash is inside a word, and
  // /reviewer merely begins with a skill's name, so neither counts.
  std::string text = "/review this\u3000/visualize /model x/review /reviewer /review";
  auto tokens = dovek_tui::app::render::skill_mention_tokens(text, skills, builtin);
  const size_t last = text.rfind("/review");
  // Offsets are bytes and end is exclusive: "/review this" takes 12 bytes and U+3000 three more,
  // so /visualize runs from 15 to 25.
  EXPECT_EQ(tokens, (std::vector<dovek_tui::app::render::SkillMentionToken>{
                        {.name = "review", .start = 0, .end = 7},
                        {.name = "visualize", .start = 15, .end = 25},
                        {.name = "review", .start = last, .end = last + 7},
                    }));
}

// Hyphens and underscores both split words, and runs of them or ones at the edges leave no empty
// word. Upper-casing goes beyond ASCII and may lengthen the text, as when the sharp s becomes SS.
TEST(TranscriptText, TitleWords) {
  struct Case {
    const char* name;
    const char* title;
  } cases[] = {
      {"review-pull_request", "Review Pull Request"},
      {"--a__b-", "A B"},
      {"\u00dfeta", "SSeta"},
      {"\u00e9t\u00e9", "\u00c9t\u00e9"},
      {"", ""},
      {"x", "X"},
  };
  for (const auto& c : cases) EXPECT_EQ(dovek_tui::slash_popup::title_words(c.name), c.title) << c.name;
}

TEST(TranscriptText, ReplayedImageFileNames) {
  using dovek_chat::session::replay::server::ReplayImage;
  EXPECT_EQ(
      dovek_chat::session::replay::server::image_file_names(
          {{"a", "image/jpeg", true}, {"b", "image/webp", true}, {"c", "image/png", true}, {"d", "image/gif", true}}),
      (std::vector<std::string>{"a.jpg", "b.webp", "c.png", "d.gif"}));
  // One media type without a known extension, here image/bmp, voids the whole list; the good image
  // "a" is not returned alone.
  EXPECT_EQ(dovek_chat::session::replay::server::image_file_names({{"a", "image/png", true}, {"b", "image/bmp", true}}),
            std::nullopt);
  // A single image whose flag is false also gives no list, though its type is known.
  EXPECT_EQ(dovek_chat::session::replay::server::image_file_names({{"a", "image/png", false}}), std::nullopt);
}

TEST(TranscriptText, CompletedToolArgumentItems) {
  auto args = dovek_formats::json::parse(R"({
    "find": [{"ref_id": "r1"}],
    "search_query": [{"q": "first"}, {"q": 3, "ticker": "X"}, {"ticker": "AAPL", "q": "both"}, "bare", {}],
    "finance": [{"ticker": "MSFT"}, {"utc_offset": "+01:00", "ticker": "T"}],
    "other": [{"q": "ignored"}]
  })");
  ASSERT_TRUE(args);
  // Items come out as search_query, find, finance, whatever the order in the JSON. The entry with
  // q 3 yields nothing, as a q that is not a string does not fall back to its ticker; where both
  // are strings q wins over ticker, and utc_offset does too.
  EXPECT_EQ(dovek_tui::completed_tool::argument_items(*args),
            (std::vector<std::string>{"first", "both", "r1", "MSFT", "+01:00"}));
  EXPECT_TRUE(dovek_tui::completed_tool::argument_items(dovek_formats::json::Value("text")).empty());
}

TEST(TranscriptText, EdgePunctuationAndIndentedMarkdown) {
  for (char32_t c : std::u32string_view(U"!\"'(),.:;<>[]{}"))
    EXPECT_TRUE(dovek_tui::custom_terminal::wrapping::is_edge_punctuation(c));
  // The curly quote U+201C is not edge punctuation, though the straight quotes above are.
  for (char32_t c : std::u32string_view(U"a/-_?#\u201c"))
    EXPECT_FALSE(dovek_tui::custom_terminal::wrapping::is_edge_punctuation(c));
  dovek_tui::markdown::MarkdownState state;
  // The indent is a span of its own ahead of the text, and an empty line gets none, so it stays
  // without spans.
  EXPECT_EQ(dovek_tui::markdown::indented_line("text", state).spans.front().text, "  ");
  EXPECT_TRUE(dovek_tui::markdown::indented_line("", state).spans.empty());
}

}  // namespace

}  // namespace dovek_chat::app::drawing
