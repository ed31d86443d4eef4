#include "dovek-tui/alt_screen.h"

#include <string_view>

#include "fs/file.h"

namespace dovek_tui::alt_screen {

namespace {
constinit std::atomic<int> held{0};
}  // namespace

std::atomic<int>& holders() { return held; }

std::expected<AltScreenGuard, dovek_fs::io::IoError> AltScreenGuard::enter(int out) {
  // Counted first: a signal between the two finds it held and leaves it.
  held.fetch_add(1);
  // The screen first, then the cursor hidden until a view shows it: the first failing write is the error.
  for (std::string_view step : {std::string_view("\x1b[?1049h"), std::string_view("\x1b[?25l")}) {
    if (auto r = dovek_fs::file::write_all_waiting(out, step); !r) {
      held.fetch_sub(1);
      return std::unexpected(r.error());
    }
  }
  return AltScreenGuard(out);
}

AltScreenGuard::~AltScreenGuard() {
  if (out_ < 0) return;
  held.fetch_sub(1);
  // Both steps whatever the first one's fate: a cursor left hidden is worse than a failed write.
  // Writes are unbuffered, so nothing is left to flush after them; a terminal slow to take them
  // is waited for, for the screen it is left on is the main one.
  (void)dovek_fs::file::write_all_waiting(out_, "\x1b[?1049l");
  (void)dovek_fs::file::write_all_waiting(out_, "\x1b[?25h");
}

}  // namespace dovek_tui::alt_screen
