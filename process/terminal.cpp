#include "process/terminal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace dovek_process {

namespace {

// Runs `change` on the terminal with SIGTTOU blocked; its errno, or the mask's failure.
template <typename Change>
int without_ttou(Change change) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTTOU);
  if (int e = pthread_sigmask(SIG_BLOCK, &block, &previous); e != 0) return e;
  int failed = change() == 0 ? 0 : errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return failed;
}

}  // namespace

std::expected<void, dovek_fs::io::IoError> give_terminal_to(pid_t group) {
  if (int failed = without_ttou([group] { return ::tcsetpgrp(STDIN_FILENO, group); }); failed != 0)
    return std::unexpected(dovek_fs::io::IoError::from_errno(failed));
  return {};
}

std::optional<TerminalMode> terminal_mode() {
  TerminalMode mode{};
  if (::tcgetattr(STDIN_FILENO, &mode.settings) != 0) return std::nullopt;
  return mode;
}

void set_terminal_mode(const TerminalMode& mode) {
  (void)without_ttou([&mode] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &mode.settings); });
}

}  // namespace dovek_process
