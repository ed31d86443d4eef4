#pragma once

// The client inputs a live session is preparing for a turn right now. While any is being
// prepared the session starts no work of its own; the last one to end hands the session to its
// next work. Closing the session ends every preparation and refuses new ones.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/cancel.h"

namespace dovek_app_server::live {
inline constexpr const char* kSessionClosed = "Session is closed or input is already being prepared";
}  // namespace dovek_app_server::live

namespace dovek_app_server::live::next {

class Preparations;

// Held from before an input is prepared until its turn has begun or been given up.
class [[nodiscard]] Preparing {
 public:
  Preparing(Preparing&& other) noexcept;
  Preparing& operator=(Preparing&&) = delete;
  ~Preparing();

  const std::string& input_id() const { return input_id_; }
  // Whether the preparation was interrupted, or the session closed, meanwhile.
  bool cancelled() const { return cancel_.is_cancelled(); }

 private:
  friend class Preparations;
  Preparing(const Preparations* owner, std::string input_id, dovek_execution_contracts::cancel::CancelToken cancel,
            std::function<void()> on_idle);

  const Preparations* owner_;
  std::string input_id_;
  dovek_execution_contracts::cancel::CancelToken cancel_;
  std::function<void()> on_idle_;
};

class Preparations {
 public:
  // Marks `input_id` as being prepared; `on_idle` runs when its guard is the last to go.
  // "Session is closed or input is already being prepared" (code 4) after `close`, or while the
  // same id is being prepared.
  [[nodiscard]] std::expected<Preparing, dovek_protocol::v1::Error> begin(std::string input_id,
                                                                          std::function<void()> on_idle) const;
  // Cancels the preparation of `input_id`, or of every input without one; whether any was.
  bool interrupt(std::optional<std::string_view> input_id) const;
  // Nothing is being prepared and the session is open.
  bool can_start() const;
  // Refuses every later preparation and cancels those under way. Once.
  void close() const;
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend class Preparing;
  void end(const std::string& input_id, const std::function<void()>& on_idle) const;

  mutable std::mutex mu_;  // held for a look or a change only, never across a wait
  mutable std::unordered_map<std::string, dovek_execution_contracts::cancel::CancelToken> preparing_;
  mutable std::atomic<bool> closed_{false};
};

}  // namespace dovek_app_server::live::next
