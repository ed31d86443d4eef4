#include "memory/forget.h"

#include <gtest/gtest.h>

namespace dovek_memory::forget {
namespace {

TEST(PendingForgetRecordTest, WritesOneCompactLine) {
  EXPECT_EQ(write_pending_forget(ForgetIntent{"abc", {}, {}, false}),
            R"({"text":"abc","sources":[],"files":[],"remove_literal":false})");
  const ForgetIntent one{"x", {"0123456789abcdef0123456789abcdef"}, {"20250102T030405Z-s-0-10.md"}, true};
  const std::string written = write_pending_forget(one);
  EXPECT_EQ(written,
            R"({"text":"x","sources":["0123456789abcdef0123456789abcdef"],"files":["20250102T030405Z-s-0-10.md"],)"
            R"("remove_literal":true})");
  EXPECT_EQ(read_pending_forget(written).value(), one);
  EXPECT_EQ(write_pending_forget(ForgetIntent{"a\"\\\n\x01\xC3\xA9", {"b", "a"}, {}, false}),
            R"({"text":"a\"\\\n\u0001)"
            "\xC3\xA9"
            R"(","sources":["a","b"],"files":[],"remove_literal":false})");
}

TEST(PendingForgetRecordTest, ReadsAnyOrderExtraMembersAndTheArrayForm) {
  const ForgetIntent expected{"t", {"a", "b"}, {"f"}, true};
  for (std::string_view text : {
           R"({"remove_literal":true,"files":["f"],"note":{"x":[1]},"sources":["b","a","b"],"text":"t"})",
           R"( ["t",["a","b"],["f"],true] )",
       }) {
    auto read = read_pending_forget(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message();
    EXPECT_EQ(*read, expected) << text;
  }
}

TEST(PendingForgetRecordTest, RefusesWhatTheRulesRefuse) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"text":"t","sources":[],"files":[]})", "missing field `remove_literal` at line 1 column 36"},
      {R"({"text":"t","sources":[]})", "missing field `files` at line 1 column 25"},
      {R"({"text":"t","sources":[],"files":[],"remove_literal":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 54"},
      {R"({"text":"t","sources":[],"files":[],"remove_literal":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 59"},
      {R"({"text":null,"sources":[],"files":[],"remove_literal":true})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":"t","sources":null,"files":[],"remove_literal":true})",
       "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"text":"t","text":"u","sources":[],"files":[],"remove_literal":true})",
       "duplicate field `text` at line 1 column 18"},
      {R"({"text":"t","sources":[],"files":[],"remove_literal":true} x)", "trailing characters at line 1 column 60"},
      {R"(["t",[],[]])", "invalid length 3, expected struct ForgetIntent with 4 elements at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto read = read_pending_forget(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_TRUE(read.error().is<MemoryError::Json>()) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace dovek_memory::forget
