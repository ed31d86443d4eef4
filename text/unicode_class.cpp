#include "text/unicode_class.h"

#include "dynlib/icu.h"

namespace dovek_text {

bool is_alphanumeric(char32_t c) {
  const auto& icu = dovek_dynlib::icu();
  auto cp = static_cast<UChar32>(c);
  if (icu.u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = icu.u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace dovek_text
