#pragma once

// The terminal's foreground process group, handed to a child's group and back, and its mode,
// which a child killed while it held the terminal could not put back.

#include <sys/types.h>
#include <termios.h>

#include <expected>
#include <optional>

#include "fs/io_error.h"

namespace dovek_process {

// Makes `group` the foreground group of the terminal on standard input. SIGTTOU is blocked
// meanwhile, so that a background caller is not stopped by the hand-over itself.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> give_terminal_to(pid_t group);

// The mode of the terminal on standard input; none when standard input is no terminal.
struct TerminalMode {
  termios settings;
};
std::optional<TerminalMode> terminal_mode();
// Puts `mode` back at once, SIGTTOU blocked as above; a failure leaves the terminal as it is.
void set_terminal_mode(const TerminalMode& mode);

}  // namespace dovek_process
