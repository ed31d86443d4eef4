#include "log/log.h"

#include <spdlog/spdlog.h>

namespace dovek_log {

namespace {

std::mutex capture_mu;
Capture* current_capture = nullptr;

std::mutex backend_mu;
std::shared_ptr<Backend> backend;  // guarded by backend_mu
bool backend_installed = false;    // guarded by backend_mu; stays set after detach

std::shared_ptr<Backend> current_backend() {
  std::lock_guard lock(backend_mu);
  return backend;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// `name="value"` with quotes and backslashes escaped, so fields stay parseable.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  {
    std::lock_guard lock(capture_mu);
    if (current_capture != nullptr) {
      Event event{level, std::string(target), std::string(message), {}};
      for (const auto& f : fields) event.fields.emplace_back(f.name, f.value);
      std::lock_guard inner(current_capture->mu_);
      current_capture->events_.push_back(std::move(event));
      return;
    }
  }
  if (auto b = current_backend()) {
    if (b->enabled(level, target)) b->write(level, target, message, fields);
    return;
  }
  std::string line(message);
  for (const auto& f : fields) append_field(line, f.name, f.value);
  spdlog::log(spdlog::source_loc{}, to_spdlog(level), "{}: {}", target, line);
}

bool enabled(Level level, std::string_view target) {
  {
    std::lock_guard lock(capture_mu);
    if (current_capture != nullptr) return true;
  }
  if (auto b = current_backend()) return b->enabled(level, target);
  return spdlog::should_log(to_spdlog(level));
}

bool install(std::shared_ptr<Backend> b) {
  std::lock_guard lock(backend_mu);
  if (backend_installed) return false;
  backend_installed = true;
  backend = std::move(b);
  return true;
}

void detach() {
  std::shared_ptr<Backend> old;
  {
    std::lock_guard lock(backend_mu);
    old = std::move(backend);
    backend.reset();
  }
}

Capture::Capture() {
  std::lock_guard lock(capture_mu);
  previous_ = current_capture;
  current_capture = this;
}

Capture::~Capture() {
  std::lock_guard lock(capture_mu);
  current_capture = previous_;
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace dovek_log
