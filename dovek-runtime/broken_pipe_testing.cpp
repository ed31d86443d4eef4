// These tests write to child processes that may have exited. The program's entry ignores SIGPIPE
// so that such a write fails with EPIPE; the test binary has no such entry, so it does the same
// before any test runs.

#include <signal.h>

namespace dovek_runtime {

namespace {

const bool broken_pipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

}  // namespace dovek_runtime
