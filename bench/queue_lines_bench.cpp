// One frame's queue lines while a turn runs and a pasted input of `range(0)` bytes waits in the
// queue, laid out at 80 columns with the rows the frames before kept. The lines show three rows of
// the input whatever its length, so the cost per frame barely grows from 4 KiB to 1 MiB: the
// ratio of the two times is the measure. Without the kept rows each frame wrapped the whole paste
// again (a 1 MiB paste: about 150 ms a frame).

#include <benchmark/benchmark.h>

#include <optional>
#include <set>
#include <string>

#include "dovek-chat/app/composer/queue.h"

namespace dovek_bench {

namespace {

namespace queue = dovek_chat::app::composer::queue;

void BM_QueueLinesOfALongQueuedPaste(benchmark::State& state) {
  std::string paste;
  while (paste.size() < static_cast<size_t>(state.range(0))) paste += "word \u540d\u524d ";
  queue::QueueController q;
  q.push_back(queue::queued::Prompt{queue::Submission{paste, {}}});
  q.push_back(queue::queued::Prompt{queue::Submission{"and then this", {}}});
  std::optional<queue::PendingSteer> steer;
  std::set<std::string, std::less<>> skills{"deploy"};
  const queue::QueueView view{.steering = &steer, .queue = &q, .indicator_running = true, .skills = &skills};
  queue::QueueLinesCache kept;
  benchmark::DoNotOptimize(queue::queue_lines(view, 80, &kept));
  for (auto _ : state) benchmark::DoNotOptimize(queue::queue_lines(view, 80, &kept));
}
BENCHMARK(BM_QueueLinesOfALongQueuedPaste)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace dovek_bench
