#pragma once

// What the interface's unit tests draw into and read back: a terminal's output that goes
// nowhere, and a line's text without its styles.

#include <fcntl.h>

#include <string>

#include "dovek-tui/custom_terminal/buffer.h"
#include "fs/file.h"

namespace dovek_chat::app::hosting::testing_host {

struct NullOutput {
  dovek_fs::file::Fd file = *dovek_fs::file::open("/dev/null", O_WRONLY);
  int fd = file.get();
};

inline std::string text_of(const dovek_tui::custom_terminal::buffer::Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.text;
  return out;
}

}  // namespace dovek_chat::app::hosting::testing_host
