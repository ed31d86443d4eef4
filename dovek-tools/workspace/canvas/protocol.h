#pragma once

// What a preview server says and what the program makes of it: the metadata check of a canvas
// folder, the bootstrap URL rule, the state machine the server's event lines drive, the watched
// state of one preview, and the task that follows one server's output.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/fwd.h"
#include "async/published.h"
#include "dovek-tools/workspace/canvas.h"
#include "dovek-tools/workspace/canvas/records.h"

namespace dovek_async {
class Waiters;
}
namespace dovek_tools::shell_process {
class ShellProcessManager;
class StructuredLineReceiver;
}  // namespace dovek_tools::shell_process

namespace dovek_tools::canvas {

namespace protocol {

using Format = CanvasFormat;

// A visual whose metadata checked out: the id and title as written, the folder as the caller
// named it.
struct Identity {
  std::string id;
  std::string title;
  std::filesystem::path path;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The metadata check of canvas.json's text (or of the toolchain's inspect line).
[[nodiscard]] std::expected<Identity, CanvasError> metadata(std::string_view text, const std::filesystem::path& folder);

// "http://127.0.0.1:<port >= 1024>/_velmora/canvas/open?<64 hex digits>", nothing else.
bool valid_bootstrap(std::string_view url);

enum class Status : uint8_t { Ready, Rebuilding, Failed };

struct State {
  std::optional<std::string> url;
  uint64_t revision = 0;
  Status status = Status::Ready;
};

// One step of the state machine: true when the event was handled (the state is published), false
// for an event it ignores; StartFailed for an event that ends the preview.
[[nodiscard]] std::expected<bool, CanvasError> apply(State& state, const PreviewEvent& event,
                                                     std::string_view expected_id);

}  // namespace protocol

struct ProcessState {
  struct Starting {
    friend bool operator==(const Starting&, const Starting&) = default;
  };
  struct Ready {
    std::string url;
    uint64_t revision = 0;
    protocol::Status status = protocol::Status::Ready;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Exited {
    friend bool operator==(const Exited&, const Exited&) = default;
  };
  std::variant<Starting, Ready, Exited> value;

  bool starting() const { return std::holds_alternative<Starting>(value); }
  bool exited() const { return std::holds_alternative<Exited>(value); }
  const Ready* ready() const { return std::get_if<Ready>(&value); }
  friend bool operator==(const ProcessState&, const ProcessState&) = default;
};

// A single watched value: the follower publishes, any number of readers copy it or wait for the
// next version. Closing marks the end of the writer and wakes every reader. Readers on any loop
// load the whole snapshot at once; only the follower writes it.
class PreviewWatch {
 public:
  PreviewWatch();
  ProcessState get() const;
  uint64_t version() const;
  bool closed() const;
  // Replaces the value and advances the version, even when the value is the same.
  void publish(ProcessState state);
  void close();
  // Completes once the version has passed `seen` or the watch is closed.
  [[nodiscard]] dovek_async::Async<void> changed(uint64_t seen) const;

 private:
  struct Snapshot {
    ProcessState value{ProcessState::Starting{}};
    uint64_t version = 0;
    bool closed = false;
  };
  dovek_async::Published<Snapshot> current_;
  std::shared_ptr<dovek_async::Waiters> waiters_;
};

namespace protocol {

// Follows one preview server: each event line is applied and, when handled, the state published;
// the end of the output or the first unusable line stops the server, publishes Exited and closes
// the watch.
[[nodiscard]] dovek_async::Async<void> follow_events(std::shared_ptr<shell_process::StructuredLineReceiver> lines,
                                                     std::string expected_id, std::shared_ptr<PreviewWatch> state,
                                                     std::shared_ptr<shell_process::ShellProcessManager> shell,
                                                     uint64_t process_id);

}  // namespace protocol

}  // namespace dovek_tools::canvas
