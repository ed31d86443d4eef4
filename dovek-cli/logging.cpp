#include "dovek-cli/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "env/environment.h"
#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "text/ascii.h"
#include "text/terminal.h"
#include "text/utf8.h"

namespace velmora::logging {

namespace fs = std::filesystem;
using dovek_log::Level;

namespace {

constexpr std::string_view kPrefix = "velmora.log";
constexpr std::string_view kBillingTarget = "dovek_core::billing_diagnostics";

std::string os_text(int err) { return dovek_fs::io::IoError::from_errno(err).message(); }

std::optional<std::optional<Level>> parse_level(std::string_view s) {
  std::string l = dovek_text::to_ascii_lower(s);
  if (l == "trace") return std::optional<Level>(Level::Trace);
  if (l == "debug") return std::optional<Level>(Level::Debug);
  if (l == "info") return std::optional<Level>(Level::Info);
  if (l == "warn") return std::optional<Level>(Level::Warn);
  if (l == "error") return std::optional<Level>(Level::Error);
  if (l == "off") return std::optional<Level>();
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
  });
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return " INFO";
}

int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- filter

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = dovek_text::trim_space_and_tab(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(part)) {
        f.directives_.push_back({"", *l});
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = dovek_text::trim_space_and_tab(part.substr(0, eq));
    auto l = parse_level(dovek_text::trim_space_and_tab(part.substr(eq + 1)));
    if (!l || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *l});
  }
  return f;
}

Filter Filter::defaults(bool verbose) {
  Level v = verbose ? Level::Debug : Level::Info;
  Filter f;
  f.directives_ = {{"velmora", v},          {"dovek_core", v},
                   {"dovek_auth", v},       {"dovek_tui", v},
                   {"dovek_app_server", v}, {"dovek_runtime", Level::Info},
                   {"dovek_remote", v},     {"dovek_telemetry", Level::Info}};
  return f;
}

bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // A later directive of the same length replaces an earlier one.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && best->level && level >= *best->level;
}

std::optional<Level> Filter::max_level() const {
  std::optional<Level> m;
  for (const auto& d : directives_)
    if (d.level && (!m || *d.level < *m)) m = d.level;
  return m;
}

// ---- line format

std::string format_line(int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<dovek_log::Field> fields) {
  int64_t secs = unix_micros / 1000000, micros = unix_micros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  std::time_t t = secs;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  std::string line = stamp;
  line += level_name(level);
  line += ' ';
  line += target;
  line += ": ";
  // A message or a value from outside (a response body, a path) must not write a line of its own
  // or drive the terminal that shows the file or standard error.
  dovek_text::append_controls_escaped(line, message);
  std::string value;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    // A backslash of the value is doubled, so that an escaped control (a line feed as \n) and the
    // same characters written in the value read apart.
    value.clear();
    for (char c : f.value) {
      if (c == '\\') value += '\\';
      value += c;
    }
    dovek_text::append_controls_escaped(line, value);
  }
  line += '\n';
  return line;
}

std::string file_name_for(int64_t unix_seconds) {
  std::time_t t = unix_seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char day[48];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string(kPrefix) + "." + day;
}

// ---- migration and pruning

void migrate_legacy_logs(const fs::path& source, const fs::path& destination,
                         const std::function<bool(std::string_view)>& matches, Failures& failures) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) failures.emplace_back(source, os_text(ec.value()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      failures.emplace_back(source, os_text(ec.value()));
      break;
    }
    std::string name = it->path().filename().string();
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    if (!dovek_text::is_valid_utf8(name) || !matches(name)) continue;
    files.push_back(it->path());
  }
  if (files.empty()) return;
  fs::create_directories(destination, ec);
  if (ec) {
    failures.emplace_back(destination, os_text(ec.value()));
    return;
  }
  for (const auto& src : files) {
    fs::path dst = destination / src.filename();
    // One step, so that of several starts at the same moment exactly one moves each file.
    auto moved = dovek_fs::file::rename_no_replace(src, dst);
    // A taken name, also by another process starting at the same moment: a fresh one each time.
    while (!moved && moved.error().raw_os_error() == EEXIST) {
      auto id = dovek_formats::Uuid::v4();
      if (!id) {
        std::fprintf(stderr, "%s\n", id.error().message.c_str());
        std::abort();
      }
      dst = destination / (src.filename().string() + ".legacy-" + id->to_string());
      moved = dovek_fs::file::rename_no_replace(src, dst);
    }
    if (moved) continue;
    // A source gone since the listing was moved by another start.
    if (moved.error().raw_os_error() == ENOENT && !dovek_fs::file::symlink_status(src)) continue;
    failures.emplace_back(src, moved.error().message());
  }
}

void prune(const fs::path& dir, size_t keep) {
  std::vector<std::pair<int64_t, fs::path>> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    if (!dovek_text::is_valid_utf8(name) || !name.starts_with(kPrefix)) continue;
    if (auto t = dovek_fs::file::creation_time(it->path())) files.emplace_back(*t, it->path());
  }
  if (ec) {
    std::fprintf(stderr, "failed to list log directory %s: %s\n", dir.c_str(), os_text(ec.value()).c_str());
    return;
  }
  if (files.size() < keep) return;
  std::sort(files.begin(), files.end());
  size_t remove = files.size() - (keep - 1);
  for (size_t i = 0; i < remove; ++i) {
    if (auto removed = dovek_fs::file::remove_file(files[i].second); !removed) {
      std::fprintf(stderr, "failed to remove old log file %s: %s\n", files[i].second.c_str(),
                   removed.error().message().c_str());
    }
  }
}

// ---- the writer thread

struct LogGuard::Writer {
  fs::path dir;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int64_t, std::string>> queue;  // (unix seconds, line)
  bool stopping = false;
  // Set once the guard has flushed and the thread has ended. The lines that still come (a
  // shut-down that outlasted its bound, a thread the process joins at its exit) are written by
  // their callers, under `mu`: they still reach the file, and nothing is left to queue them.
  bool direct = false;
  // The flush ran out of time: what is still queued is dropped. Set by the thread alone and read
  // once it has been joined.
  bool cut_short = false;
  std::atomic<uint64_t> dropped{0};
  dovek_fs::file::Fd fd;
  std::string file;      // name of the open file
  std::thread thread;    // started with the first line: a run that logs nothing never waits for it
  bool started = false;  // guarded by mu

  [[nodiscard]] std::expected<void, dovek_fs::io::IoError> open_for(int64_t secs) {
    std::string name = file_name_for(secs);
    if (name == file && fd) return {};
    if (fd) {
      fd = dovek_fs::file::Fd();
      prune(dir, kMaxFiles);
    }
    // Non-blocking: a FIFO nobody reads fails here rather than holding the start for ever.
    auto f = dovek_fs::file::open(dir / name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0600);
    if (!f) return std::unexpected(f.error());
    fd = std::move(*f);
    file = name;
    return {};
  }

  void push(int64_t secs, std::string line) {
    {
      std::lock_guard lock(mu);
      if (direct) {
        if (open_for(secs)) write_line(line);
        return;
      }
      if (queue.size() >= kQueueLimit) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue.emplace_back(secs, std::move(line));
      // A stopping writer starts no thread: the guard writes what it still finds queued.
      if (!started && !stopping) start();
    }
    cv.notify_one();
  }

  // Called with `mu` held.
  void start() {
    started = true;
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      std::fputs("error: failed to start the log writer thread\n", stderr);
      std::abort();
    }
  }

  // Write errors never reach the callers.
  void write_line(const std::string& s) { (void)dovek_fs::file::write_all(fd.get(), s); }

  void run() {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const auto late = [&] { return deadline && std::chrono::steady_clock::now() > *deadline; };
    for (;;) {
      std::deque<std::pair<int64_t, std::string>> batch;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        batch.swap(queue);
        if (stopping && !deadline) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (stopping && batch.empty()) return;
      }
      for (auto& [secs, line] : batch) {
        if (late()) break;
        if (open_for(secs)) write_line(line);
      }
      if (late()) {
        cut_short = true;
        return;
      }
    }
  }

  // After the thread has ended: writes the lines queued after its last look, and leaves every
  // later one to its caller.
  void finish() {
    std::lock_guard lock(mu);
    direct = true;
    if (!cut_short)
      for (auto& [secs, line] : queue)
        if (open_for(secs)) write_line(line);
    queue.clear();
  }
};

LogGuard::LogGuard(std::shared_ptr<Writer> w) : writer_(std::move(w)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;

LogGuard::~LogGuard() {
  if (!writer_) return;
  {
    std::lock_guard lock(writer_->mu);
    writer_->stopping = true;
  }
  writer_->cv.notify_one();
  // No thread starts once `stopping` is set.
  if (writer_->thread.joinable()) writer_->thread.join();
  writer_->finish();
}

uint64_t LogGuard::dropped() const { return writer_->dropped.load(std::memory_order_relaxed); }

namespace {

class FileBackend final : public dovek_log::Backend {
 public:
  FileBackend(Filter filter, std::shared_ptr<LogGuard::Writer> writer, bool to_stderr)
      : filter_(std::move(filter)),
        writer_(std::move(writer)),
        to_stderr_(to_stderr),
        color_(to_stderr && ::isatty(STDERR_FILENO) == 1) {}

  bool enabled(Level level, std::string_view target) const override { return filter_.allows(level, target); }

  void write(Level level, std::string_view target, std::string_view message,
             std::initializer_list<dovek_log::Field> fields) override {
    int64_t micros = now_micros();
    std::string line = format_line(micros, level, target, message, fields);
    if (to_stderr_ && target != kBillingTarget) {
      if (color_) {
        // The time, then the level in its colour, then the rest as in the file.
        static constexpr const char* kColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
        size_t at = line.find(' ');
        std::string coloured = line.substr(0, at + 1) + kColors[static_cast<int>(level)] + line.substr(at + 1, 5) +
                               "\x1b[0m" + line.substr(at + 6);
        std::fwrite(coloured.data(), 1, coloured.size(), stderr);
      } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
    writer_->push(micros / 1000000, std::move(line));
  }

 private:
  Filter filter_;
  std::shared_ptr<LogGuard::Writer> writer_;
  bool to_stderr_;
  bool color_;
};

// Makes `dir` and its missing parents in the default modes. A folder there already, also through
// a symbolic link or made by another process meanwhile, is fine; anything else fails with the
// error of its mkdir.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> create_dir_all(const fs::path& dir) {
  auto made = dovek_fs::file::make_dir(dir);
  if (!made && made.error().raw_os_error() == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = create_dir_all(dir.parent_path()); !up) return up;
    made = dovek_fs::file::make_dir(dir);
  }
  if (!made && made.error().raw_os_error() == EEXIST) {
    if (auto st = dovek_fs::file::status(dir); st && S_ISDIR(st->st_mode)) return {};
  }
  return made;
}

bool is_old_main_log(std::string_view name) { return name == kPrefix || name.starts_with("velmora.log."); }
bool is_log_file(std::string_view name) { return name.size() > 4 && name.ends_with(".log"); }

}  // namespace

std::expected<LogGuard, dovek_fs::io::IoError> init(const fs::path& state_root, bool verbose, bool file_only,
                                                    const dovek_env::Environment& env) {
  fs::path logs = state_root / "logs";
  // A state root made here is owner-only from the start, as every other maker of it makes it.
  // One that exists is used as it is, also through a symbolic link.
  if (auto st = dovek_fs::file::symlink_status(state_root); !st && st.error().raw_os_error() == ENOENT) {
    if (auto made = dovek_fs::atomic::create_private_dirs(state_root, state_root); !made)
      return std::unexpected(made.error());
  }
  // The folder takes the default modes: the day's files are owner-only themselves.
  if (auto made = create_dir_all(logs); !made) return std::unexpected(made.error());
  Failures failures;

  migrate_legacy_logs(state_root, logs, is_old_main_log, failures);
  fs::path old_mcp = state_root / "mcp";
  if (auto st = dovek_fs::file::symlink_status(old_mcp); !st) {
    if (st.error().raw_os_error() != ENOENT) failures.emplace_back(old_mcp, st.error().message());
  } else if (S_ISDIR(st->st_mode)) {
    migrate_legacy_logs(old_mcp, logs / "mcp", is_log_file, failures);
    if (auto removed = dovek_fs::file::remove_dir(old_mcp); !removed) {
      std::optional<int> err = removed.error().raw_os_error();
      if (err != ENOENT && err != ENOTEMPTY && err != EEXIST) failures.emplace_back(old_mcp, removed.error().message());
    }
  }

  Filter filter = Filter::defaults(verbose);
  if (auto v = env.get(kFilterVariable); v && dovek_text::is_valid_utf8(*v)) {
    if (auto parsed = Filter::parse(*v)) filter = std::move(*parsed);
  }

  auto writer = std::make_shared<LogGuard::Writer>();
  writer->dir = logs;
  prune(logs, kMaxFiles);
  if (auto ok = writer->open_for(now_micros() / 1000000); !ok) return std::unexpected(ok.error());
  LogGuard guard(writer);
  if (!dovek_log::install(std::make_shared<FileBackend>(std::move(filter), writer, !file_only))) {
    std::fputs("error: the logger was already set up\n", stderr);
    std::abort();
  }
  for (const auto& [path, error] : failures) {
    dovek_log::warn("velmora::logging", "legacy log migration failed; source was preserved",
                    {{"source", path.string()}, {"error", error}});
  }
  return guard;
}

}  // namespace velmora::logging
