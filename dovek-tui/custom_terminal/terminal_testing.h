#pragma once

// A terminal of a fixed screen size drawing into a file, whose bytes tests read back.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "dovek-tui/custom_terminal/terminal.h"
#include "testing/temp_home.h"

namespace dovek_tui::custom_terminal::testing {

struct Capture {
  Capture() {
    out = ::open((dir.path() / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    err = ::open((dir.path() / "err").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  }
  ~Capture() {
    ::close(out);
    ::close(err);
  }
  // Everything written so far, and the file emptied for the next step.
  std::string take() {
    std::string s = dovek_testing::read_file(dir.path() / "out");
    (void)::ftruncate(out, 0);
    ::lseek(out, 0, SEEK_SET);
    return s;
  }
  std::string errors() const { return dovek_testing::read_file(dir.path() / "err"); }
  // From now on every write to `out` fails with "No space left on device".
  void break_output() {
    int full = ::open("/dev/full", O_WRONLY);
    ::dup2(full, out);
    ::close(full);
  }

  dovek_testing::TempDir dir;
  int out = -1;
  int err = -1;
};

}  // namespace dovek_tui::custom_terminal::testing
