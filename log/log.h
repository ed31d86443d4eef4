#pragma once

// Structured log events: a target (the module that speaks, e.g. "dovek_session_store::image"),
// a message and named fields. Components log through these functions only, so that no header
// outside this one names the logging library.

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovek_log {

enum class Level : uint8_t { Debug, Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string_view value;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  friend bool operator==(const Event&, const Event&) = default;
};

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}

// While one exists, events are collected here instead of reaching the log (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;

 private:
  friend void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>);
  mutable std::mutex mu_;
  std::vector<Event> events_;
  Capture* previous_ = nullptr;
};

}  // namespace dovek_log
