#include "dovek-protocol/v1/file_body.h"

#include "text/utf8.h"

namespace dovek_protocol::v1 {

namespace {

// The bytes at the end of `s` that begin a character and stop before its end. C0 and C1 begin
// only over-long forms: one of them at the end is not held back, so the text stays ill-formed.
size_t cut_character(std::string_view s) {
  if (s.ends_with('\xC0') || s.ends_with('\xC1')) return 0;
  return dovek_text::partial_char_at_end(s);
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
