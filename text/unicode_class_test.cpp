#include "text/unicode_class.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace dovek_text {
namespace {

TEST(UnicodeClassTest, LettersAndNumbersOfEveryScript) {
  for (char32_t c : {U'a', U'Z', U'7', U'é', U'ж', U'漢', U'٣', U'Ⅻ', U'½'})
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U' ', U'_', U'/', U'.', U'😀', U'\u0000'})
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace dovek_text
