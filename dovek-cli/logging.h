#pragma once

// The program's log: one file per UTC day under <state root>/logs, the last 30 kept, a filter an
// environment variable can replace, and for subcommands a copy of the events on standard error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/io_error.h"
#include "log/log.h"

namespace dovek_env {
class Environment;
}

namespace velmora::logging {

// The variable whose filter replaces the default directives.
inline constexpr std::string_view kFilterVariable = "VELMORA_LOG";
inline constexpr size_t kMaxFiles = 30;
inline constexpr size_t kQueueLimit = 128000;

struct Directive {
  std::string target;                     // a plain prefix; empty covers every target
  std::optional<dovek_log::Level> level;  // none: "off"

  friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
 public:
  // Comma-separated `target=level` or bare `level` directives; empty text has none. None for a
  // malformed directive or an unknown level.
  static std::optional<Filter> parse(std::string_view text);
  static Filter defaults(bool verbose);

  // The directive with the longest prefix of `target` decides; uncovered targets log nothing.
  bool allows(dovek_log::Level level, std::string_view target) const;
  // The most verbose level any directive lets through; none when nothing passes.
  std::optional<dovek_log::Level> max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// One log line: UTC time with microseconds, level right-aligned in five, target, message, fields.
// The message and the values have their control characters escaped, so that text from outside
// stays on its event's line (text/terminal.h).
std::string format_line(int64_t unix_micros, dovek_log::Level level, std::string_view target, std::string_view message,
                        std::initializer_list<dovek_log::Field> fields);

using Failures = std::vector<std::pair<std::filesystem::path, std::string>>;

// Moves the regular files of `source` whose names pass `matches` into `destination` by a rename
// that never overwrites: a taken name gets ".legacy-<uuid>" appended. A file that another start
// moved meanwhile is left to it. Every other failure is appended to `failures`, and that file
// stays where it was.
void migrate_legacy_logs(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const std::function<bool(std::string_view)>& matches, Failures& failures);

// Deletes the oldest `velmora.log*` files of `dir` (by birth time, else modification time) until
// at most `keep` remain. Problems go to standard error.
void prune(const std::filesystem::path& dir, size_t keep);

// The file name of a UTC day.
std::string file_name_for(int64_t unix_seconds);

// Owns the writer thread; destroying it flushes the queued lines (about a second at most) and
// stops the thread. The logger stays installed: an event that comes later (a shut-down past its
// bound) passes the same filter to the same outputs, its line written to the file by its caller.
class LogGuard {
 public:
  struct Writer;
  explicit LogGuard(std::shared_ptr<Writer> w);
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();
  // Lines dropped because the queue was full.
  uint64_t dropped() const;

 private:
  std::shared_ptr<Writer> writer_;
};

// Sets up and installs the process-wide logger. `file_only` keeps events off standard error (the
// interactive interface owns the screen). A second call in one process ends the program.
[[nodiscard]] std::expected<LogGuard, dovek_fs::io::IoError> init(const std::filesystem::path& state_root, bool verbose,
                                                                  bool file_only, const dovek_env::Environment& env);

}  // namespace velmora::logging
