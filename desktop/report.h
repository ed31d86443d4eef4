#pragma once

// What the computer-use session publishes about its REPL server: one current value that any
// number of readers watch, and the state a reader tells from it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "async/fwd.h"
#include "async/published.h"

namespace dovek_async {
class Waiters;
}
namespace dovek_mcp::client {
class RmcpClient;
}

namespace dovek_desktop {

struct ComputerReport {
  // No REPL is open.
  struct Idle {};
  // A REPL was opened; the reference does not keep its client alive.
  struct Open {
    std::weak_ptr<dovek_mcp::client::RmcpClient> client;
  };
  // The last attempt to open a REPL failed, for this reason.
  struct Failed {
    std::string reason;
  };
  std::variant<Idle, Open, Failed> value;
};

struct ComputerStatus {
  enum class Kind : uint8_t { Stopped, Running, Failed };
  Kind kind = Kind::Stopped;
  std::string_view reason;  // Failed: the report's sentence, borrowed from it
};

// Running only while the open REPL's client exists, its connection has not ended and nobody
// shut it down.
ComputerStatus status(const ComputerReport& report);

// The single-value watch channel of the report.
class ReportChannel {
 public:
  ReportChannel();
  // Replaces the value and wakes the watchers.
  void send(ComputerReport report);
  // Wakes the watchers with the value unchanged: the server may have changed state.
  void wake();
  // `f` on the current value: a snapshot, which a later send does not change.
  template <class F>
  auto read(F&& f) const {
    return f(*value_.load(std::memory_order_acquire));
  }
  ComputerStatus::Kind status_kind() const;
  uint64_t version() const;
  // Completes once the version has moved past `seen`.
  [[nodiscard]] dovek_async::Async<void> changed(uint64_t seen) const;

 private:
  // Published before the version moves, so that a watcher that sees the new version reads it.
  dovek_async::Published<ComputerReport> value_;
  std::atomic<uint64_t> version_{0};
  std::shared_ptr<dovek_async::Waiters> waiters_;
};

}  // namespace dovek_desktop
