#include "dovek-tui/alt_screen.h"

#include "fs/file.h"

namespace dovek_tui::alt_screen {

std::expected<AltScreenGuard, dovek_fs::io::IoError> AltScreenGuard::enter(int out) {
  if (auto r = dovek_fs::file::write_all(out, "\x1b[?1049h"); !r) return std::unexpected(r.error());
  return AltScreenGuard(out);
}

AltScreenGuard::~AltScreenGuard() {
  if (out_ < 0) return;
  // Each step only when the one before it succeeded; writes are unbuffered, so nothing is left to
  // flush after them.
  if (dovek_fs::file::write_all(out_, "\x1b[?1049l")) (void)dovek_fs::file::write_all(out_, "\x1b[?25h");
}

}  // namespace dovek_tui::alt_screen
