/*
 * Checks both base64 spellings against fixed vectors, by round trips and with malformed texts. The
 * refused inputs matter as much as the accepted ones, since they pin down the decoders'
 * strictness.
 */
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
    // Starts non-empty to show that appending keeps what the string already held.
    std::string out = "x";
    append_base64(out, c.in);
    EXPECT_EQ(out, "x" + c.out);
  }
  // 1537 bytes are 512 full groups and one byte over: 512 * 4 + 4 = 2052 characters, the last
  // group being "YQ==".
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

// RFC 4648 vectors in the URL alphabet without padding, and the two characters that differ.
TEST(Base64Test, EncodesUrlAlphabetWithoutPadding) {
  struct Case {
    // The last pair reaches both characters special to this alphabet: 0xfb 0xff splits into 62
    // (-), 63 (_) and 1111 padded to 60 (8).
    std::string_view in, out;
  } cases[] = {{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64url(c.in), c.out) << c.in;
    EXPECT_EQ(decode_base64url(c.out), std::string(c.in)) << c.out;
  }
}

}  // namespace
}  // namespace dovek_formats

namespace dovek_formats::base64 {
namespace {

TEST(Base64, RoundTrips) {
  // The last string is given its length because it begins with a NUL, which would otherwise end it
  // at once.
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
                        std::string("\x00\xff\xfe", 3)}) {
    EXPECT_EQ(decode(encode(s)), s);
  }
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode("fo"), "Zm8=");
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  // In order: two wrong lengths, padding inside a group, a space, stray low bits, a character
  // after padding, stray bits again, and characters outside the alphabet.
  for (std::string_view bad : {"Zm8", "Zm8==", "Zm=8", "Z m8", "Zm9=", "Zg=A", "Zh==", "****"}) {
    EXPECT_EQ(decode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(decoded_size_estimate("AAA="), 2u);
  // More padding than decoded bytes must give 0, not a wrapped size.
  EXPECT_EQ(decoded_size_estimate("="), 0u);
  EXPECT_EQ(decoded_size_estimate("AAAAAAAA"), 6u);
}

}  // namespace
}  // namespace dovek_formats::base64
