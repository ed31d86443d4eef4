#include "dovek-protocol/v1/file_body.h"

#include "text/utf8.h"

namespace dovek_protocol::v1 {

namespace {

// The bytes at the end of `s` that begin a character and stop before its end: a lead byte and
// fewer continuation bytes than it announces. 0 when `s` does not end so.
size_t cut_character(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[s.size() - n]);
    if (b >= 0x80 && b < 0xC0) continue;  // a continuation byte: look further back
    size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
    return want > n ? n : 0;
  }
  return 0;
}

}  // namespace

void set_text_or_binary(FileContent& content, std::string_view head, bool file_longer) {
  if (head.find('\0') == std::string_view::npos) {
    // Only a file cut at the budget may end inside a character.
    std::string_view text = file_longer ? head.substr(0, head.size() - cut_character(head)) : head;
    if (dovek_text::is_valid_utf8(text)) {
      auto& body = content.set_text();
      body.text = std::string(text);
      body.truncated = file_longer;
      return;
    }
  }
  content.set_binary();
}

}  // namespace dovek_protocol::v1
