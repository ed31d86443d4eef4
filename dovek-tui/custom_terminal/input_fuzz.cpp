// libFuzzer target for the terminal input decoder: any bytes must decode or be given up cleanly,
// a paste is always UTF-8 and a typed character a Unicode scalar value, and bytes read in small
// pieces must give the events they give read at once (sequences far longer than a terminal
// sends are the exception: the reader gives those up while they are unfinished).
//
// The first input byte picks the size of the pieces; the rest is what the terminal sent.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/input.h"
#include "text/utf8.h"

namespace dovek_tui::custom_terminal::input {

namespace {

std::vector<Event> decode(std::string_view bytes, size_t piece) {
  Parser parser;
  std::vector<Event> out;
  while (!bytes.empty()) {
    size_t n = std::min(piece, bytes.size());
    for (auto& e : parser.feed(bytes.substr(0, n))) out.push_back(std::move(e));
    bytes.remove_prefix(n);
  }
  for (auto& e : parser.flush_pending()) out.push_back(std::move(e));
  if (parser.pending() || parser.in_paste()) std::abort();
  return out;
}

// A run of the bytes that may stand between CSI and its final byte, longer than any terminal's.
bool has_overlong_sequence(std::string_view bytes) {
  size_t run = 0;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    run = b >= 0x20 && b <= 0x3F ? run + 1 : 0;
    if (run >= 200) return true;
  }
  return false;
}

}  // namespace

}  // namespace dovek_tui::custom_terminal::input

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace input = dovek_tui::custom_terminal::input;
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0] % 7) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = input::decode(bytes, bytes.size() + 1);
  for (const auto& e : whole) {
    if (const auto* p = std::get_if<input::Paste>(&e); p && !dovek_text::is_valid_utf8(p->text)) std::abort();
    if (const auto* k = std::get_if<input::Key>(&e);
        k && k->code == input::KeyCode::Char && (k->ch > 0x10FFFF || (k->ch >= 0xD800 && k->ch <= 0xDFFF)))
      std::abort();
  }
  if (!input::has_overlong_sequence(bytes) && input::decode(bytes, piece) != whole) std::abort();
  return 0;
}
