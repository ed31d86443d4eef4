#pragma once

// Runs a check in a forked child whose address space may grow only a little past what it held at
// the fork, for tests that show work on huge input to stay within memory. A sanitizer reserves
// more address space than any such limit leaves, so those builds skip these tests.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace dovek_testing {

// How the child ended: "held" when `check` answered true, "failed" when false, "out of memory"
// when it threw, else why it did not run or how it died.
inline std::string within_memory_room(const std::function<bool()>& check, rlim_t room = rlim_t{128} << 20) {
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
    const struct rlimit limit = {bytes, bytes};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    try {
      ::_exit(check() ? 0 : 1);
    } catch (...) {
      ::_exit(3);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "no wait";
  if (!WIFEXITED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  switch (WEXITSTATUS(status)) {
    case 0:
      return "held";
    case 1:
      return "failed";
    case 2:
      return "no limit";
    case 3:
      return "out of memory";
    default:
      return "exit " + std::to_string(WEXITSTATUS(status));
  }
}

}  // namespace dovek_testing
