#pragma once

// A run of a program as a test sees it: what it wrote on its two outputs and how it ended.

#include <sys/types.h>

#include <string>

namespace dovek_testing {

struct ProgramOutcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Reads the child's standard output `out` and standard error `err` (the reading ends of its
// pipes) until both close or nothing comes for a minute, closes them, then reaps `pid`.
ProgramOutcome collect_run(pid_t pid, int out, int err);

}  // namespace dovek_testing
