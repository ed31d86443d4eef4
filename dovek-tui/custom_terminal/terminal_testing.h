#pragma once

// A terminal of a fixed screen size drawing into a file, whose bytes tests read back.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "dovek-tui/custom_terminal/terminal.h"
#include "fs/file.h"
#include "testing/temp_home.h"

namespace dovek_tui::custom_terminal::terminal_testing {

struct Capture {
  Capture()
      : out_fd(*dovek_fs::file::open(dir.path() / "out", O_RDWR | O_CREAT | O_TRUNC, 0600)),
        err_fd(*dovek_fs::file::open(dir.path() / "err", O_RDWR | O_CREAT | O_TRUNC, 0600)),
        out(out_fd.get()),
        err(err_fd.get()) {}
  // Everything written so far, and the file emptied for the next step.
  std::string take() {
    std::string s = dovek_testing::read_file(dir.path() / "out");
    (void)dovek_fs::file::truncate(out, 0);
    (void)dovek_fs::file::seek(out, 0);
    return s;
  }
  std::string errors() const { return dovek_testing::read_file(dir.path() / "err"); }
  // From now on every write to `out` fails with "No space left on device".
  void break_output() {
    auto full = dovek_fs::file::open("/dev/full", O_WRONLY);
    ::dup2(full->get(), out);
  }

  dovek_testing::TempDir dir;
  dovek_fs::file::Fd out_fd, err_fd;
  int out = -1;
  int err = -1;
};

}  // namespace dovek_tui::custom_terminal::terminal_testing
