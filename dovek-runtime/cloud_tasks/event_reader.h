#pragma once

// A run's event stream read on a thread of its own: a run follows its remote session for up to
// an hour, which must not hold a thread of the blocking pool. The items wait in a small queue
// that the run receives from, racing its cancellation and deadline.

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>

#include "agents-client/error.h"
#include "agents-client/wire.h"
#include "async/fwd.h"
#include "async/thread.h"
#include "dovek-runtime/cloud_tasks/race.h"

namespace dovek_agents_client::client {
class EventStream;
}
namespace dovek_async {
template <class T>
class Queue;
}

namespace dovek_runtime::cloud_tasks {

class EventReader {
 public:
  using Item = std::expected<dovek_agents_client::wire::Event, dovek_agents_client::error::AgentsError>;

  // Reads `stream`, which was opened with `stop`: firing it ends a read that waits.
  EventReader(const dovek_async::Executor& ex, dovek_agents_client::client::EventStream stream,
              std::shared_ptr<std::stop_source> stop);
  // Ends the stream and joins the thread.
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next item, or none once the stream has ended.
  [[nodiscard]] dovek_async::Async<race::Raced<std::optional<Item>>> next(
      dovek_execution_contracts::cancel::CancelToken cancel, race::Deadline deadline);

 private:
  std::shared_ptr<dovek_async::Queue<std::optional<Item>>> queue_;
  std::shared_ptr<std::stop_source> stop_;
  dovek_async::OwnedThread thread_;
};

}  // namespace dovek_runtime::cloud_tasks
