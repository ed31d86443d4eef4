#pragma once

// A bounded text for per-entry diagnostics of find and list_dir: at most 160 bytes, cut at a
// character boundary; what does not fit is dropped without error.

#include <cstddef>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace dovek_tools::discovery {

class Diagnostic {
 public:
  static constexpr size_t kMaxBytes = 160;
  // Always succeeds.
  void write(std::string_view text) {
    size_t room = kMaxBytes - text_.size();
    if (text.size() <= room) {
      text_.append(text);
      return;
    }
    text_.append(dovek_text::utf8_prefix(text, room));
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace dovek_tools::discovery
