/*
 * Moves items from a blocking stream to an awaiting run through a bounded queue. The thread reads
 * and sends until the stream ends or fails; next waits for the queue, the cancellation or the
 * deadline, and takes an item when the queue wins. The destructor has to release both places where
 * the thread can block before it joins.
 */
#include "dovek-runtime/cloud_tasks/event_reader.h"

#include <utility>

#include "agents-client/rest_client.h"
#include "async/channel.h"
#include "async/readiness.h"

namespace dovek_runtime::cloud_tasks {

using dovek_agents_client::client::EventStream;

EventReader::EventReader(const dovek_async::Executor& ex, EventStream stream, std::shared_ptr<std::stop_source> stop)
    : queue_(std::make_shared<dovek_async::Queue<std::optional<Item>>>(16)), stop_(std::move(stop)) {
  auto source = std::make_shared<EventStream>(std::move(stream));
  thread_ = dovek_async::spawn_thread(ex, "cloud-events", [queue = queue_, source](std::stop_token stop) {
    for (;;) {
      auto item = source->next();
      // Taken before the move below; a failure is still sent, then ends the loop.
      const bool end = !item || !*item;
      if (!queue->send_blocking(std::move(item), stop) || end) break;
    }
    queue->finish();
  });
}

EventReader::~EventReader() {
  // The first stop ends a waiting read; the thread's own stop and the closed queue end a send
  // blocked on 16 unread items. A join before these could wait forever.
  stop_->request_stop();
  thread_.request_stop();
  queue_->close();
  thread_.join();
}

dovek_async::Async<race::Raced<std::optional<EventReader::Item>>> EventReader::next(
    dovek_execution_contracts::cancel::CancelToken cancel, race::Deadline deadline) {
  // One wait, taking nothing: an item that comes as the cancellation or the deadline wins stays.
  auto waiting = dovek_async::first_ready({queue_->readiness(), cancel.readiness()}, deadline);
  size_t first = co_await std::move(waiting);
  using Out = race::Raced<std::optional<Item>>;
  if (first == 1) co_return Out{race::Won::Cancelled, std::nullopt};
  if (first == 2) co_return Out{race::Won::Deadline, std::nullopt};
  auto receiving = queue_->receive();
  auto got = co_await std::move(receiving);
  // A closed or finished queue is the stream's end.
  std::optional<Item> item;
  if (got) item = std::move(*got);
  co_return Out{race::Won::Done, std::optional<std::optional<Item>>(std::move(item))};
}

}  // namespace dovek_runtime::cloud_tasks
