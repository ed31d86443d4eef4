#pragma once

// Structured log events: a target (the module that speaks, e.g. "dovek_session_store::image"),
// a message and named fields. Components log through these functions only, so that no header
// outside this one names the logging library.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovek_log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };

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

// Whether an event of this level and target would be written (always while a Capture exists).
// Callers use it to skip work that only feeds a record.
bool enabled(Level level, std::string_view target);

// The destination of events once the program has set up its logging, for the rest of the
// process; before that (and in processes that never do) events at info level and above go to
// standard error, never to standard output.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields) = 0;
};

// Installs the process-wide backend; false, and nothing changes, when one is installed already:
// a process sets up its logging once.
bool install(std::shared_ptr<Backend> backend);

inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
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

  // Where the events go: emitters on any thread share it, and one that loaded it as the capture
  // ended keeps it until its event is in.
  struct Sink;

 private:
  friend void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>);
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace dovek_log
