/*
 * Checks the charset code in two steps: first the label found in a Content-Type value, then whole
 * bodies through body_text, which joins that lookup with the decoding. The rows cover letter case,
 * quotes, blanks and labels that are absent, empty or unknown.
 */
#include "text/charset.h"

#include <gtest/gtest.h>

namespace dovek_text {
namespace {

TEST(Charset, TheParameterOfAContentType) {
  struct Case {
    std::string_view type;
    std::optional<std::string> charset;
  } cases[] = {
      {"text/plain; charset=iso-8859-1", "iso-8859-1"},
      {"text/plain;CHARSET=\"Shift_JIS\"", "Shift_JIS"},
      {"application/json; q=1; charset = utf-8 ", "utf-8"},
      {"application/json", std::nullopt},
      {"text/plain; charset=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_charset(c.type), c.charset) << c.type;
}

TEST(Charset, BodiesReadInTheirCharset) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> content_type;
    // The expected UTF-8. Byte 0x93 is a control character in ISO-8859-1 but U+201C in
    // windows-1252, so the latin1 row shows which table was used.
    std::string text;
  } cases[] = {
      {"caf~\xe9", "text/plain; charset=iso-8859-1", "caf~\u00e9"},
      {"\x93q\x94", "text/plain; charset=latin1", "\u201cq\u201d"},  // read as windows-1252
      {"caf\xc3\xa9", "text/plain; charset=utf-8", "caf\u00e9"},
      {"caf\xe9", "application/json", "caf\ufffd"},                 // no charset: UTF-8
      {"caf\xe9", "text/plain; charset=no-such-set", "caf\ufffd"},  // unknown: UTF-8
      {"\x82\xa0", "text/plain; charset=shift_jis", "\u3042"},
      {"", "text/plain; charset=iso-8859-1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(body_text(c.bytes, c.content_type), c.text) << c.bytes;
}

}  // namespace
}  // namespace dovek_text
