/*
 * Drains both pipes of a child in one poll loop before reaping it, so a child that fills one pipe
 * is not stuck while the other is being read.
 */
#include "testing/program_run.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs/file.h"

namespace dovek_testing {

ProgramOutcome collect_run(pid_t pid, int out, int err) {
  ProgramOutcome r;
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, 60'000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      auto n = dovek_fs::file::read_some(fds[i].fd, buf, sizeof buf);
      if (!n || *n == 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the finished pipe can stay in the
        // array.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, *n);
      }
    }
  }
  for (const pollfd& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace dovek_testing
