#pragma once

// The running canvas previews of a canvas manager, keyed by canvas id: each with its visual, the
// watched state its server's follower publishes and the id of the shell process that serves it;
// and the hook that gives up a canvas's recovery before its process stops. The table's lock is
// asynchronous and may be held across a stop.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/fwd.h"
#include "async/lock.h"
#include "dovek-tools/workspace/canvas/protocol.h"

namespace dovek_tools::canvas {

struct PreviewProcess {
  protocol::Identity canvas;
  std::shared_ptr<PreviewWatch> state;
  uint64_t process_id = 0;
};

class PreviewTable {
 public:
  // Holds the table's lock until it goes.
  class Guard {
   public:
    Guard(std::shared_ptr<PreviewTable> t, dovek_async::Mutex::Guard held) : t_(std::move(t)), held_(std::move(held)) {}
    // The canvas whose preview `process_id` serves.
    std::optional<std::string> find_by_process(uint64_t process_id) const;
    const PreviewProcess* find(const std::string& canvas_id) const;
    // Replaces any preview of the same canvas.
    void insert(std::string canvas_id, PreviewProcess preview);
    // A preview known only by its process, still starting.
    void insert(std::string canvas_id, uint64_t process_id);
    void erase(const std::string& canvas_id);
    void clear();
    size_t size() const;
    // Every preview as canvas id and serving process id, in canvas id order.
    std::vector<std::pair<std::string, uint64_t>> entries() const;
    // Every preview, in canvas id order.
    std::vector<PreviewProcess> previews() const;

   private:
    std::shared_ptr<PreviewTable> t_;
    dovek_async::Mutex::Guard held_;  // released before the table goes
  };

  static dovek_async::Async<Guard> lock(std::shared_ptr<PreviewTable> table);

 private:
  dovek_async::Mutex mu_;
  std::map<std::string, PreviewProcess> previews_;  // read and changed only under the held lock
};

class RecoveryCancellation {
 public:
  virtual ~RecoveryCancellation() = default;
  // Gives up the recovery of `canvas_id`, or without one of every canvas; the hook's own error
  // text on failure.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> cancel(
      std::optional<std::string> canvas_id) = 0;
};

}  // namespace dovek_tools::canvas
