#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"

namespace dovek_tools::shell_process::types {

// Failures of background shell processes; no case exposes a cause.
struct ShellProcessError {
  struct InvalidTimeout {};
  struct CancelledBeforeStart {};
  struct Spawn {
    std::string detail;
  };
  struct UnknownProcess {
    uint64_t id;
  };
  struct ProcessFinished {
    uint64_t id;
  };
  struct StdinNotWritable {
    uint64_t id;
  };
  struct StdinClosed {
    uint64_t id;
  };
  struct StdinWriteCancelled {
    uint64_t process_id, written, total;
  };
  struct StdinWrite {
    uint64_t process_id;
    std::string message;
  };
  std::variant<InvalidTimeout, CancelledBeforeStart, Spawn, UnknownProcess, ProcessFinished, StdinNotWritable,
               StdinClosed, StdinWriteCancelled, StdinWrite>
      value;

  std::string message() const {
    using std::to_string;
    return std::visit(
        errors::overloaded{
            [](const InvalidTimeout&) {
              return std::string("timeout_secs must be positive and representable as a process deadline");
            },
            [](const CancelledBeforeStart&) { return std::string("shell command cancelled before launch"); },
            [](const Spawn& v) { return "spawn failed: " + v.detail; },
            [](const UnknownProcess& v) {
              return "unknown shell process id " + to_string(v.id) +
                     "; this handle is no longer available in this runtime. Do not retry it. Inspect saved output "
                     "and current process state before restarting work.";
            },
            [](const ProcessFinished& v) {
              return "shell process " + to_string(v.id) + " has already finished; poll it to collect final output";
            },
            [](const StdinNotWritable& v) {
              return "shell process " + to_string(v.id) + " was not started with writable_stdin: true";
            },
            [](const StdinClosed& v) { return "stdin for shell process " + to_string(v.id) + " is closed"; },
            [](const StdinWriteCancelled& v) {
              return "stdin write to shell process " + to_string(v.process_id) + " cancelled after " +
                     to_string(v.written) + " of " + to_string(v.total) + " bytes; process is still running";
            },
            [](const StdinWrite& v) {
              return "stdin write to shell process " + to_string(v.process_id) + " failed: " + v.message;
            },
        },
        value);
  }
};

}  // namespace dovek_tools::shell_process::types
