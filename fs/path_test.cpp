/*
 * Pins down the name check and the path functions with tables of inputs and exact results. The
 * name cases compare the full error text, so a change of wording or of character escaping shows up
 * here. The path cases cover roots, repeated separators, "." and "..", and the last test covers
 * bytes that are not valid UTF-8.
 */
#include "fs/path.h"

#include <gtest/gtest.h>

#include <string>

namespace dovek_fs::path {
namespace {

struct ComponentCase {
  std::string value;
  std::string label;
  std::string error;  // empty: accepted
};

TEST(ValidatePathComponent, AcceptsAndRejectsWithExactMessages) {
  // The NUL case passes its length of 3, since a string built from the literal alone would stop
  // after "a". The bytes C2 A0 decode to U+00A0 and CC 81 to U+0301, which are expected as
  // escapes, while C3 A9 is expected as the character itself.
  const ComponentCase cases[] = {
      {"abc-DEF_123", "skill name", ""},
      {"-", "skill name", ""},
      {std::string(256, 'a'), "x", ""},
      {"", "skill name", "skill name must not be empty"},
      {std::string(257, 'a'), "mcp server name", "mcp server name too long (257 > 256 bytes)"},
      // 100 three-byte characters: the length is judged before any character.
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC";
         return s;
       }(),
       "x", "x too long (300 > 256 bytes)"},
      {"my.server", "mcp server name", "mcp server name contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {".", "x", "x contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {"..", "x", "x contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {"a b", "x", "x contains disallowed character ' '; allowed: [A-Za-z0-9_-]"},
      {"a/b", "root_session_id", "root_session_id contains disallowed character '/'; allowed: [A-Za-z0-9_-]"},
      {"caf\xC3\xA9", "x", "x contains disallowed character '\xC3\xA9'; allowed: [A-Za-z0-9_-]"},
      {"a\tb", "x", "x contains disallowed character '\\t'; allowed: [A-Za-z0-9_-]"},
      {"a\nb", "x", "x contains disallowed character '\\n'; allowed: [A-Za-z0-9_-]"},
      {"a\rb", "x", "x contains disallowed character '\\r'; allowed: [A-Za-z0-9_-]"},
      {"a\\b", "x", "x contains disallowed character '\\\\'; allowed: [A-Za-z0-9_-]"},
      {"a'b", "x", "x contains disallowed character '\\''; allowed: [A-Za-z0-9_-]"},
      {std::string("a\0b", 3), "x", "x contains disallowed character '\\0'; allowed: [A-Za-z0-9_-]"},
      {"a\"b", "x", "x contains disallowed character '\"'; allowed: [A-Za-z0-9_-]"},
      {"a\x7f", "x", "x contains disallowed character '\\u{7f}'; allowed: [A-Za-z0-9_-]"},
      {"a\xC2\xA0", "x", "x contains disallowed character '\\u{a0}'; allowed: [A-Za-z0-9_-]"},
      {"a\xCC\x81", "x", "x contains disallowed character '\\u{301}'; allowed: [A-Za-z0-9_-]"},
      // The first bad character is the one reported.
      {"a/b.c", "x", "x contains disallowed character '/'; allowed: [A-Za-z0-9_-]"},
  };
  for (const auto& c : cases) {
    auto r = validate_path_component(c.value, c.label);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.value;
    } else {
      // An assertion rather than an expectation: r.error() below may only be read when there is an
      // error.
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidInput);
    }
  }
}

TEST(PathComponents, ParentAndFileNameFollowComponentParsing) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/a", "/", "a"},
      {"/a/b/", "/a", "b"},
      {"/a//b/./", "/a", "b"},
      {"a", "", "a"},
      {"/a/..", "/a", std::nullopt},
      {"./a", ".", "a"},
  };
  for (const auto& c : cases) {
    auto p = parent(c.path);
    // Comparing optionals keeps no parent apart from an empty one: "/" has none, while "a" has the
    // empty path.
    EXPECT_EQ(p ? std::optional<std::string>(p->string()) : std::nullopt, c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
  }
}

TEST(PathComponents, ComparisonIgnoresSeparatorsButNotDotDot) {
  EXPECT_TRUE(same_components("/a/b", "/a//b/"));
  EXPECT_TRUE(same_components("/a/./b", "/a/b"));
  // ".." stays a component, because dropping it together with "a" would be wrong if /a were a link
  // to another directory.
  EXPECT_FALSE(same_components("/a/../b", "/b"));
  EXPECT_TRUE(starts_with_components("/a/b/c", "/a/b"));
  EXPECT_FALSE(starts_with_components("/a/bc", "/a/b"));
  // The root counts as a component of its own: "/", "a" and "b" make three.
  EXPECT_EQ(components("/a/b").size(), 3u);
}

TEST(PathToText, ReplacesEachInvalidSequence) {
  EXPECT_EQ(path_to_text("ok \xC3\xA9"), "ok \xC3\xA9");
  // E2 82 begins a three-byte character that "b" cuts short, and both bytes together become a
  // single U+FFFD, written EF BF BD. The literal is split because "b" is a hex digit and would
  // otherwise be read as part of the \x82 escape.
  EXPECT_EQ(path_to_text("/a\xE2\x82"
                         "b"),
            "/a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace dovek_fs::path
