#pragma once

// File bytes decoded once into text (or a note that stands for a binary file), and the bounded
// views of that text that read_file shows, with notes that name the exact next call.

#include <cstdint>
#include <string>
#include <string_view>

#include "dovek-tools/workspace/read_file/args.h"

namespace dovek_tools::read_file {

// The decoded content of one file version: valid UTF-8 text, or the binary note.
struct Decoded {
  bool binary = false;
  std::string text;
};

inline constexpr size_t kLineCap = 2000;
inline constexpr size_t kByteCap = 16384;

// Byte-order marks first (UTF-16 either way, UTF-8); without one, a sample of the first 512
// bytes decides: more than 153 bytes outside printable ASCII, tab and line breaks make it binary.
Decoded decode(std::string_view bytes, uint64_t total_size);

namespace output {

std::string format_output(const Decoded& content, ReadMode mode, uint32_t offset, uint32_t limit);
// Lines [first, end) of `text`, never past `bound`, within the byte cap.
std::string render_lines(std::string_view text, uint64_t first, uint64_t end, uint64_t bound);

}  // namespace output
}  // namespace dovek_tools::read_file
