#include "dovek-tui/alt_screen.h"

#include "fs/file.h"

namespace dovek_tui::alt_screen {

namespace {
constinit std::atomic<int> held{0};
}  // namespace

std::atomic<int>& holders() { return held; }

std::expected<AltScreenGuard, dovek_fs::io::IoError> AltScreenGuard::enter(int out) {
  // Counted first: a signal between the two finds it held and leaves it.
  held.fetch_add(1);
  if (auto r = dovek_fs::file::write_all(out, "\x1b[?1049h"); !r) {
    held.fetch_sub(1);
    return std::unexpected(r.error());
  }
  return AltScreenGuard(out);
}

AltScreenGuard::~AltScreenGuard() {
  if (out_ < 0) return;
  held.fetch_sub(1);
  // Each step only when the one before it succeeded; writes are unbuffered, so nothing is left to
  // flush after them.
  if (dovek_fs::file::write_all(out_, "\x1b[?1049l")) (void)dovek_fs::file::write_all(out_, "\x1b[?25h");
}

}  // namespace dovek_tui::alt_screen
