/*
 * Runs `read_front_matter` over a table of texts, each with its setting for empty values, and
 * compares all three result fields or the absence of a result.
 */
#include "skills/front_matter.h"

#include <gtest/gtest.h>

namespace dovek_skills {
namespace {

TEST(ReadFrontMatter, TakesTheDescriptionAndTheBody) {
  struct Case {
    std::string text;
    bool empty_replaces;
    std::optional<MarkdownFrontMatter> expected;  // none: opened and never closed
  };
  auto found = [](std::optional<std::string> description, std::string body) {
    return MarkdownFrontMatter{.opened = true, .description = std::move(description), .body = std::move(body)};
  };
  // Without an opening line `opened` stays false and the whole text is the body.
  auto none = [](std::string body) { return MarkdownFrontMatter{.body = std::move(body)}; };
  // Two quotes are not an empty value before stripping, so they set an empty description even with
  // replacement off. White space before the colon is allowed, but not before the key. "--- " and
  // "----" do not close and, having no colon, are ignored. In "---\r\r\n" the CR LF becomes LF and
  // the CR left over is trimmed with the line end, so that line closes.
  const Case cases[] = {
      {"---\ndescription: Plain\n---\n\nBody", true, found("Plain", "\nBody")},
      {"---\r\ndescription:  \"Quoted\" \r\n---\r\nBody\r\nline\r\n", true, found("Quoted", "Body\nline\n")},
      {"---\ndescription: 'say \"hi\"'\n---\n", true, found("say \"hi\"", "")},
      {"---\ndescription: \"\n---\nx", true, found("\"", "x")},
      {"---\ndescription: \"\"\n---\nx", false, found("", "x")},
      {"---\nname: n\nno colon here\n---\nx", true, found(std::nullopt, "x")},
      {"---\n  description: indented\n\tdescription: tab\n---\nx", true, found(std::nullopt, "x")},
      {"---\n description : not a key\ndescription : key\n---\n", true, found("key", "")},
      {"---\ndescription: first\ndescription: second\n---\nx", true, found("second", "x")},
      // An empty value replaces an earlier description, or is passed over.
      {"---\ndescription: first\ndescription:\n---\nx", true, found("", "x")},
      {"---\ndescription: first\ndescription:  \n---\nx", false, found("first", "x")},
      {"---\ndescription:\n---\nx", false, found(std::nullopt, "x")},
      // The closing line is exactly "---"; a lone CR after it still closes.
      {"---\ndescription: d\n--- \n----\n---\r\r\nbody", true, found("d", "body")},
      {"---\ndescription: d\n---", true, found("d", "")},
      {"no front matter\r\n", true, none("no front matter\n")},
      {"---", true, none("---")},
      {"---\r\n", true, std::nullopt},
      {"---\ndescription: d\nbody", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_front_matter(c.text, {.empty_value_replaces_description = c.empty_replaces});
    // The assertion ends the test on a mismatch, so past the `continue` both optionals hold a
    // value and can be dereferenced.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (!read) continue;
    EXPECT_EQ(read->opened, c.expected->opened) << c.text;
    EXPECT_EQ(read->description, c.expected->description) << c.text;
    EXPECT_EQ(read->body, c.expected->body) << c.text;
  }
}

}  // namespace
}  // namespace dovek_skills
