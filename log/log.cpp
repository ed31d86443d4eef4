#include "log/log.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "text/terminal.h"

namespace dovek_log {

struct Capture::Sink {
  std::mutex mu;  // held for one append or one copy
  std::vector<Event> events;
};

namespace {

// The innermost capture, and the backend once installed: each published whole, read without
// waiting by every event.
std::atomic<std::shared_ptr<Capture::Sink>> current_capture;
std::atomic<std::shared_ptr<Backend>> backend;

std::shared_ptr<Backend> current_backend() { return backend.load(std::memory_order_acquire); }

// Before the program sets up its logging (and in processes that never do), events at info level
// and above go to standard error: standard output may carry a command's answer or a protocol.
constexpr Level kFallbackLevel = Level::Info;

const char* fallback_level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warning";
    case Level::Error:
      return "error";
  }
  return "info";
}

// `name="value"` with quotes and backslashes escaped, so fields stay parseable, and controls
// escaped as in the message.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  std::string quoted;
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  dovek_text::append_controls_escaped(out, quoted);
  out += '"';
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (auto sink = current_capture.load(std::memory_order_acquire)) {
    Event event{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) event.fields.emplace_back(f.name, f.value);
    std::lock_guard lock(sink->mu);
    sink->events.push_back(std::move(event));
    return;
  }
  if (auto b = current_backend()) {
    if (b->enabled(level, target)) b->write(level, target, message, fields);
    return;
  }
  if (level < kFallbackLevel) return;
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [%s] ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000), fallback_level_name(level));
  std::string line = stamp;
  line += target;
  line += ": ";
  // Text from outside must not start a line of its own or drive the terminal.
  dovek_text::append_controls_escaped(line, message);
  for (const auto& f : fields) append_field(line, f.name, f.value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool enabled(Level level, std::string_view target) {
  if (current_capture.load(std::memory_order_acquire)) return true;
  if (auto b = current_backend()) return b->enabled(level, target);
  return level >= kFallbackLevel;
}

bool install(std::shared_ptr<Backend> b) {
  std::shared_ptr<Backend> none;
  return backend.compare_exchange_strong(none, std::move(b), std::memory_order_acq_rel, std::memory_order_acquire);
}

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  previous_ = current_capture.exchange(sink_, std::memory_order_acq_rel);
}

Capture::~Capture() { current_capture.store(std::move(previous_), std::memory_order_release); }

std::vector<Event> Capture::events() const {
  std::lock_guard lock(sink_->mu);
  return sink_->events;
}

}  // namespace dovek_log
