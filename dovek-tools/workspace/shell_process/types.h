#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"

namespace dovek_tools::shell_process::types {

// Failures of background shell processes; no case exposes a cause.
struct ShellProcessError {
  struct InvalidTimeout {};
  struct CancelledBeforeLaunch {};
  struct SpawnFailed {
    std::string detail;
  };
  struct UnknownProcess {
    uint64_t id;
  };
  struct AlreadyFinished {
    uint64_t id;
  };
  struct StdinNotWritable {
    uint64_t id;
  };
  struct StdinClosed {
    uint64_t id;
  };
  struct WriteCancelled {
    uint64_t process_id, written, total;
  };
  struct WriteFailed {
    uint64_t process_id;
    std::string message;
  };
  std::variant<InvalidTimeout, CancelledBeforeLaunch, SpawnFailed, UnknownProcess, AlreadyFinished, StdinNotWritable,
               StdinClosed, WriteCancelled, WriteFailed>
      value;

  std::string message() const {
    using std::to_string;
    return std::visit(
        errors::overloaded{
            [](const InvalidTimeout&) {
              return std::string("timeout_secs must be positive and representable as a process deadline");
            },
            [](const CancelledBeforeLaunch&) { return std::string("shell command cancelled before launch"); },
            [](const SpawnFailed& v) { return "spawn failed: " + v.detail; },
            [](const UnknownProcess& v) {
              return "unknown shell process id " + to_string(v.id) +
                     "; this handle is no longer available in this runtime. Do not retry it. Inspect saved output "
                     "and current process state before restarting work.";
            },
            [](const AlreadyFinished& v) {
              return "shell process " + to_string(v.id) + " has already finished; poll it to collect final output";
            },
            [](const StdinNotWritable& v) {
              return "shell process " + to_string(v.id) + " was not started with writable_stdin: true";
            },
            [](const StdinClosed& v) { return "stdin for shell process " + to_string(v.id) + " is closed"; },
            [](const WriteCancelled& v) {
              return "stdin write to shell process " + to_string(v.process_id) + " cancelled after " +
                     to_string(v.written) + " of " + to_string(v.total) + " bytes; process is still running";
            },
            [](const WriteFailed& v) {
              return "stdin write to shell process " + to_string(v.process_id) + " failed: " + v.message;
            },
        },
        value);
  }
};

}  // namespace dovek_tools::shell_process::types
