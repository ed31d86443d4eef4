#pragma once

// The value of the turn-state slot while a turn runs, for the code that begins turns.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/task.h"
#include "execution-contracts/cancel.h"

namespace dovek_app_server::live {

namespace steering {
class Steering;
}

// The turn a session runs: held in its turn-state slot while it runs.
struct RunningTurn {
  std::string turn_id;
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::optional<dovek_async::TaskHandle<void>> task;
  std::shared_ptr<steering::Steering> steering;  // none: the turn takes no steering
  // Where the turn's own records begin in the transcript, once it has begun writing it.
  std::optional<uint64_t> transcript_start;
};

}  // namespace dovek_app_server::live
