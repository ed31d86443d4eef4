#pragma once

// The newest prompt-suggestion request of one connection: request ids only rise; a newer one, or
// a cancel of an equal or newer id, stops the older.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "execution-contracts/cancel.h"

namespace dovek_app_server::api::suggestions {

class Pending {
 public:
  Pending();

  // The token of the new request, the older one's cancelled; none when `request_id` is not above
  // every id started or cancelled before.
  std::optional<dovek_execution_contracts::cancel::CancelToken> start(uint64_t request_id);
  // Stops the current request when `request_id` is not below the newest id.
  void cancel(uint64_t request_id);
  // Stops the current request, whatever its id; later ids still start.
  void cancel_current();
  // The highest id started or cancelled so far.
  uint64_t latest();

 private:
  // The newest id with the token of the request it belongs to, replaced together by a comparison
  // and a swap.
  struct Newest {
    uint64_t latest = 0;
    dovek_execution_contracts::cancel::CancelToken current;
  };
  std::atomic<std::shared_ptr<const Newest>> newest_;
};

}  // namespace dovek_app_server::api::suggestions
