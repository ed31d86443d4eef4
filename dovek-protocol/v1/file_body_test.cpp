/*
 * Runs set_text_or_binary over a table of file heads and checks which of the two outcomes the
 * content holds, and for text also the truncated flag.
 */
#include "dovek-protocol/v1/file_body.h"

#include <gtest/gtest.h>

namespace dovek_protocol::v1 {

namespace {

using dovek_protocol::v1::FileContent;

TEST(FileBody, TextOnlyWhenUtf8) {
  struct Case {
    std::string head;
    bool longer;
    const char* text;  // null: binary
    bool truncated;
  };
  // The byte C3 opens a two-byte character, so caf plus C3 is text only while more of the file
  // follows. FF can open none, so there a longer file changes nothing.
  const Case cases[] = {
      {"plain\n", false, "plain\n", false},
      {"", false, "", false},
      {"caf\xc3\xa9", false, "caf\xc3\xa9", false},
      {"caf\xc3", true, "caf", true},      // the budget cut the last character
      {"caf\xc3", false, nullptr, false},  // the file itself ends inside it
      {"x\xe2\x82", true, "x", true},
      {"\xff\xfe"
       "a",
       false, nullptr, false},  // Latin-1 or UTF-16: not a string
      {"\xff\xfe"
       "a",
       true, nullptr, false},
      {std::string("a\0b", 3), false, nullptr, false},
  };
  for (const Case& c : cases) {
    FileContent content;
    dovek_protocol::v1::set_text_or_binary(content, c.head, c.longer);
    if (!c.text) {
      EXPECT_TRUE(content.binary()) << testing::PrintToString(c.head);
      continue;
    }
    ASSERT_TRUE(content.text()) << testing::PrintToString(c.head);
    EXPECT_EQ(content.text()->text, c.text);
    EXPECT_EQ(content.text()->truncated, c.truncated);
  }
}

}  // namespace

}  // namespace dovek_protocol::v1
