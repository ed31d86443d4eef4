/*
 * Runs the sniffer over a table of complete, cut-short and foreign signatures and compares each
 * answer.
 */
#include "session-store/image_sniff.h"

#include <gtest/gtest.h>

namespace dovek_session_store::image_sniff {
namespace {

using namespace std::string_view_literals;

TEST(ImageSniffTest, RecognisesSignaturesOnly) {
  // The sv suffix keeps the zero bytes inside the RIFF rows, where a plain C string would end. The
  // "WEB" row has 4 + 4 + 3 = 11 bytes, one short of the 12 required.
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"\x89PNG\r\n\x1a\n"sv, "image/png"},
      {"\x89PNG\r\n\x1a"sv, std::nullopt},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a..."sv, "image/gif"},
      {"GIF88a"sv, std::nullopt},
      {"RIFF\0\0\0\0WEBPVP8 "sv, "image/webp"},
      {"RIFF\0\0\0\0WAVE"sv, std::nullopt},
      {"RIFF\0\0\0\0WEB"sv, std::nullopt},
      {"%PDF-1.7"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& [bytes, mime] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    EXPECT_EQ(sniff_image_mime(bytes), mime);
  }
}

}  // namespace
}  // namespace dovek_session_store::image_sniff
