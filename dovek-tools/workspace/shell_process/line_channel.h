#pragma once

// A bounded queue of text lines from one task to another: the structured standard output of a
// process to the code that launched it. The queue closes when its last sender goes; a sender
// whose receiver went drops what it sends.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/fwd.h"
#include "async/readiness.h"

namespace dovek_tools::shell_process {

struct LineChannelState;
struct LineSenderLife;
struct LineReceiverLife;

class StructuredLineSender {
 public:
  // Waits while the queue is full. False when the receiver is gone (the line is dropped).
  dovek_async::Async<bool> send(std::string line) const;

 private:
  friend std::pair<StructuredLineSender, class StructuredLineReceiver> structured_line_channel(size_t capacity);
  explicit StructuredLineSender(std::shared_ptr<LineSenderLife> life) : life_(std::move(life)) {}
  std::shared_ptr<LineSenderLife> life_;
};

class StructuredLineReceiver {
 public:
  // The next line; nothing once the queue is empty and every sender is gone.
  dovek_async::Async<std::optional<std::string>> receive() const;
  // `receive` would not wait, as a source of a wait on several (dovek_async::first_ready).
  dovek_async::Readiness readiness() const;

 private:
  friend std::pair<StructuredLineSender, StructuredLineReceiver> structured_line_channel(size_t capacity);
  explicit StructuredLineReceiver(std::shared_ptr<LineReceiverLife> life) : life_(std::move(life)) {}
  std::shared_ptr<LineReceiverLife> life_;
};

std::pair<StructuredLineSender, StructuredLineReceiver> structured_line_channel(size_t capacity);

}  // namespace dovek_tools::shell_process
