#pragma once

// What the model sees and sends for the four shell tools, and the wait windows they give.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_tools::shell {

inline constexpr std::string_view kShellName = "shell";
inline constexpr std::string_view kShellDescription =
    "Run one non-interactive shell command via `sh -c` for terminal operations such as builds, tests, and version "
    "control. Keep calls single-purpose; do not chain independent commands. Prefer dedicated tools for routine file "
    "reading, searching, and editing. Short commands return output; long commands return a background session id "
    "for shell_wait. Set writable_stdin to keep stdin open for write_stdin.";
inline constexpr std::string_view kShellWaitName = "shell_wait";
inline constexpr std::string_view kShellWaitDescription =
    "Wait for a background shell process by id, returning new stdout/stderr and current status. Wait at least 30 "
    "seconds between running results; process exit returns immediately. Avoid short polling loops and repeated "
    "reads of the same log. A running result is not a failure: do not launch the command again. Use whenever shell "
    "returns a running process id; continue polling until completion before relying on the result or use "
    "shell_stop to terminate it.";
inline constexpr std::string_view kWriteStdinName = "write_stdin";
inline constexpr std::string_view kWriteStdinDescription =
    "Write characters to a background shell session and return recent output. Empty chars polls without writing.";
inline constexpr std::string_view kShellStopName = "shell_stop";
inline constexpr std::string_view kShellStopDescription =
    "Terminate a background shell process created by shell when it is no longer needed or is producing the wrong "
    "output.";

struct ShellArgs {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<uint64_t> timeout_secs;  // none: no deadline
  bool writable_stdin = false;
  std::optional<uint64_t> yield_time_ms;
  friend bool operator==(const ShellArgs&, const ShellArgs&) = default;
};

struct ShellWaitArgs {
  uint64_t process_id = 0;
  std::optional<uint64_t> yield_time_ms;
  friend bool operator==(const ShellWaitArgs&, const ShellWaitArgs&) = default;
};

struct WriteStdinArgs {
  uint64_t session_id = 0;  // the process id that shell returned
  std::string chars;        // empty: poll without writing
  std::optional<uint64_t> yield_time_ms;
  friend bool operator==(const WriteStdinArgs&, const WriteStdinArgs&) = default;
};

struct ShellStopArgs {
  uint64_t process_id = 0;
  friend bool operator==(const ShellStopArgs&, const ShellStopArgs&) = default;
};

// The wait each call performs, in milliseconds.
uint64_t shell_wait_window_ms(const ShellArgs& args);
uint64_t shell_wait_window_ms(const ShellWaitArgs& args);
uint64_t shell_wait_window_ms(const WriteStdinArgs& args);

dovek_formats::json::Value parameters_schema();  // shell

struct ShellWaitTool {
  static dovek_formats::json::Value parameters_schema();
};
struct WriteStdinTool {
  static dovek_formats::json::Value parameters_schema();
};

}  // namespace dovek_tools::shell

namespace dovek_tools::shell::stop {
struct ShellStopTool {
  static dovek_formats::json::Value parameters_schema();
};
}  // namespace dovek_tools::shell::stop

DOVEK_DECLARE_CODEC(dovek_tools::shell::ShellArgs);
DOVEK_DECLARE_CODEC(dovek_tools::shell::ShellWaitArgs);
DOVEK_DECLARE_CODEC(dovek_tools::shell::WriteStdinArgs);
DOVEK_DECLARE_CODEC(dovek_tools::shell::ShellStopArgs);
