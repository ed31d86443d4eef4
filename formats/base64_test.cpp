#include "formats/base64.h"

#include <gtest/gtest.h>

namespace dovek_formats {
namespace {

TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    std::string out = "x";
    append_base64(out, c.in);
    EXPECT_EQ(out, "x" + c.out);
  }
  std::string big(1537, 'a'), once;
  append_base64(once, big);
  EXPECT_EQ(once.size(), 2052u);
  EXPECT_EQ(once.find('\n'), std::string::npos);
  EXPECT_TRUE(once.ends_with("YQ=="));
}

TEST(Base64Test, DecodesUrlAlphabetStrictly) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {{"", ""},
               {"Zm9vYmFy", "foobar"},
               {"Zm9vYg", "foob"},
               {"__79", "\xff\xfe\xfd"},
               {"-_", std::nullopt},        // trailing bits set
               {"Zm9vYg==", std::nullopt},  // padding
               {"//79", std::nullopt},      // standard alphabet
               {"Zm9vY", std::nullopt}};    // one character left over
  for (const auto& c : cases) EXPECT_EQ(decode_base64url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dovek_formats
