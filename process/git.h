#pragma once

// The program's one way of running git (and gh, and the doctor's probes, which run the same
// way): a child with both outputs captured within limits, its input given or closed, bounded in
// time when asked, killed with what it started when it runs over or is dropped. The environments
// below keep a repository's surroundings from steering git; callers judge the exit status.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "env/environment.h"
#include "fs/io_error.h"
#include "process/child.h"

namespace dovek_process::git {

inline constexpr size_t kTextLimit = 8ull * 1024 * 1024;
inline constexpr size_t kDiagnosticsKept = 64 * 1024;
inline constexpr size_t kUnlimited = size_t{1} << 40;

// `base` without any GIT_ variable, with no system or user configuration, no prompt and no
// optional lock.
dovek_env::Environment isolated_environment(const dovek_env::Environment& base);
// Only what git needs to find itself and its user's files (PATH, HOME, USERPROFILE, SYSTEMROOT,
// TEMP, TMP), the C locale, no prompt and no optional lock.
dovek_env::Environment minimal_environment(const dovek_env::Environment& base);
// `base` with optional locks off: a look at the repository never takes its index lock from under
// the user's own git commands.
dovek_env::Environment without_optional_locks(const dovek_env::Environment& base);

struct Command {
  std::filesystem::path program = "git";
  std::vector<std::string> args;  // after the program
  dovek_env::Environment env;     // the child's whole environment
  std::optional<std::filesystem::path> cwd;
  Search search = Search::ProcessPath;   // Search::Path: along `env`'s PATH
  std::optional<std::string> input;      // written to its standard input; none: the null device
  size_t output_limit = kUnlimited;      // more on standard output kills the child: TooMuchOutput
  size_t diagnostics_kept = kUnlimited;  // standard error beyond this is read and dropped
  bool own_process_group = true;         // what it starts dies with it
  std::optional<std::chrono::steady_clock::duration> time_limit;
  // For run_blocking: a stop request ends the run as its time limit would (an interrupted caller
  // does not wait out a git that hangs).
  std::stop_token stop;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

struct Failure {
  enum class Kind : uint8_t { Start, Read, Write, Wait, TooMuchOutput, TimedOut };
  Kind kind = Kind::Start;
  // The system's error for Start, Read, Write and Wait.
  dovek_fs::io::IoError error = dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, "");
};

[[nodiscard]] dovek_async::Async<std::expected<Output, Failure>> run(Command command);
// The same on the calling thread, which it blocks; it takes no input. A stop request of
// `command.stop` kills the child and fails the run with TimedOut.
[[nodiscard]] std::expected<Output, Failure> run_blocking(Command command);

// The top of the work tree that holds a folder, as `git rev-parse --show-toplevel` names it.
// `command` says how git runs (program, environment, folder, limits); its args, such as `-C DIR`,
// stand before the subcommand.
struct TopFailure {
  enum class Kind : uint8_t { Run, Outside };
  Kind kind = Kind::Run;
  Failure run;    // Run: git did not run to its end
  Output answer;  // Outside: git exited with a failure (not in a work tree, or no such folder)
};
// The path as git printed it, without the line feed that ends it: it is neither checked as UTF-8
// nor resolved.
[[nodiscard]] dovek_async::Async<std::expected<std::string, TopFailure>> repository_top(Command command);
[[nodiscard]] std::expected<std::string, TopFailure> repository_top_blocking(Command command);

}  // namespace dovek_process::git
