#include "process/terminal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace dovek_process {

std::expected<void, dovek_fs::io::IoError> give_terminal_to(pid_t group) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTTOU);
  if (int e = pthread_sigmask(SIG_BLOCK, &block, &previous); e != 0)
    return std::unexpected(dovek_fs::io::IoError::from_errno(e));
  int failed = ::tcsetpgrp(STDIN_FILENO, group) == 0 ? 0 : errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failed != 0) return std::unexpected(dovek_fs::io::IoError::from_errno(failed));
  return {};
}

}  // namespace dovek_process
