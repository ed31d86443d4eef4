#pragma once

// Holds a scripted stream before one of its chunks until released; released at the latest when
// it goes (or after 30 s), so that a failing test never leaves the fake gateway waiting. It holds
// the gateway's one thread: nothing else is answered meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "testing/fake_gateway.h"

namespace dovek_testing {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { release(); }

  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }
  // `reply`, written up to its chunk `chunk` and then held until the release.
  GatewayReply hold(GatewayReply reply, size_t chunk = 1) {
    reply.response.on_chunk_write = [this, chunk](size_t i) {
      if (i == chunk) wait();
    };
    return reply;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace dovek_testing
