/*
 * Drives a Pipelines from the test thread against exporters kept in memory, and checks which
 * batches reach them and when. Batches accepts everything, while Gated blocks span and log exports
 * to act as a slow collector. Exports run mostly on the pipelines' own threads, so both exporters
 * lock their state, and tests poll with wait_until where no flush synchronises them. Delays of one
 * hour rule out the schedule, leaving only the trigger under test to cause an export.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "dovek-telemetry/instruments.h"
#include "testing/wait_until.h"

namespace dovek_telemetry {
namespace {

using namespace std::chrono_literals;

// Keeps the size of every batch it is handed, per signal.
class Batches : public exporting::Exporter {
 public:
  bool export_spans(const std::vector<exporting::SpanRecord>& s) override { return keep(spans_, s.size()); }
  bool export_metrics(const std::vector<exporting::MetricRecord>& m) override { return keep(metrics_, m.size()); }
  bool export_logs(const std::vector<exporting::LogRecord>& l) override { return keep(logs_, l.size()); }
  std::vector<size_t> spans() { return take(spans_); }
  std::vector<size_t> metrics() { return take(metrics_); }
  std::vector<size_t> logs() { return take(logs_); }

 private:
  bool keep(std::vector<size_t>& to, size_t n) {
    std::lock_guard lock(mu_);
    to.push_back(n);
    return true;
  }
  // Returns a copy made under the lock, so a test can compare it while the pipelines' threads go
  // on appending.
  std::vector<size_t> take(const std::vector<size_t>& from) {
    std::lock_guard lock(mu_);
    return from;
  }
  std::mutex mu_;
  std::vector<size_t> spans_, metrics_, logs_;
};

// Holds the first batch it is handed until it is opened, and counts every batch.
class Gated : public exporting::Exporter {
 public:
  bool export_spans(const std::vector<exporting::SpanRecord>&) override { return hold(); }
  bool export_metrics(const std::vector<exporting::MetricRecord>&) override { return true; }
  bool export_logs(const std::vector<exporting::LogRecord>&) override { return hold(); }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  bool hold() {
    std::unique_lock lock(mu_);
    // Counted before the wait, so a test can see that a batch is in flight while it is still held.
    ++calls_;
    cv_.wait(lock, [&] { return open_; });
    return true;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  size_t calls_ = 0;
  bool open_ = false;
};

size_t total(const std::vector<size_t>& batches) {
  size_t n = 0;
  for (size_t b : batches) n += b;
  return n;
}

// Spans and log records are batched alike; each case runs for both.
struct Signal {
  const char* name;
  void (*push)(Pipelines&);
  std::vector<size_t> (Batches::*sent)();
};
const Signal kSignals[] = {
    {"spans", [](Pipelines& p) { p.on_span({}); }, &Batches::spans},
    {"logs", [](Pipelines& p) { p.on_log({}); }, &Batches::logs},
};

TEST(TelemetryPipelines, FullBatchesGoOutBeforeTheirDelayAndFlushSendsTheRest) {
  for (const auto& signal : kSignals) {
    SCOPED_TRACE(signal.name);
    auto batches = std::make_shared<Batches>();
    Pipelines p(batches, {.max_queue = 16, .max_batch = 3, .batch_delay = 1h, .metric_interval = 1h});
    // With batches of 3, seven items make two full ones; the seventh stays pending, being neither
    // a full batch nor due within the hour.
    for (int i = 0; i < 7; ++i) signal.push(p);
    ASSERT_TRUE(dovek_testing::wait_until([&] { return total(((*batches).*signal.sent)()) == 6; }));
    EXPECT_EQ(((*batches).*signal.sent)(), (std::vector<size_t>{3, 3}));
    EXPECT_TRUE(p.force_flush());
    EXPECT_EQ(((*batches).*signal.sent)(), (std::vector<size_t>{3, 3, 1}));
  }
}

// A shutdown whose flush ran out of its time sends nothing more: what the collector had not taken
// by then is dropped, and dropping the pipelines waits for the exchange in flight only.
TEST(TelemetryPipelines, AShutdownPastItsBudgetSendsNothingMore) {
  for (const auto& signal : kSignals) {
    SCOPED_TRACE(signal.name);
    auto exporter = std::make_shared<Gated>();
    auto p = std::make_unique<Pipelines>(
        exporter, PipelineSettings{.max_queue = 16, .max_batch = 2, .batch_delay = 1h, .metric_interval = 1h});
    for (int i = 0; i < 6; ++i) signal.push(*p);
    ASSERT_TRUE(dovek_testing::wait_until([&] { return exporter->calls() == 1; }));
    // The worker is stuck in its first batch of 2, so the flush gives up after one second. The
    // worker's own cut-off was computed before that wait began, so it has passed by the time
    // shutdown returns.
    EXPECT_FALSE(p->shutdown());
    // Must come before the reset, whose join would otherwise wait forever on the held batch. Once
    // released, the worker finds its cut-off passed and drops the other 4 items.
    exporter->open();
    p.reset();
    EXPECT_EQ(exporter->calls(), 1u);
  }
}

TEST(TelemetryPipelines, ItemsPastTheQueueBoundAreDropped) {
  for (const auto& signal : kSignals) {
    SCOPED_TRACE(signal.name);
    auto batches = std::make_shared<Batches>();
    Pipelines p(batches, {.max_queue = 4, .max_batch = 100, .batch_delay = 1h, .metric_interval = 1h});
    // Pushes 1 to 4 find 0 to 3 items queued and are kept; the other six find 4 and are refused.
    // Nothing drains in between, as 4 items are short of a batch of 100.
    for (int i = 0; i < 10; ++i) signal.push(p);
    EXPECT_TRUE(p.force_flush());
    EXPECT_EQ(((*batches).*signal.sent)(), (std::vector<size_t>{4}));
    // The queue has room again once its items went out.
    signal.push(p);
    EXPECT_TRUE(p.force_flush());
    EXPECT_EQ(((*batches).*signal.sent)(), (std::vector<size_t>{4, 1}));
  }
}

TEST(TelemetryPipelines, TheScheduleSendsWhatIsQueuedAndTheReaderExportsMetrics) {
  auto batches = std::make_shared<Batches>();
  Pipelines p(batches, {.max_queue = 16, .max_batch = 100, .batch_delay = 20ms, .metric_interval = 20ms});
  p.on_span({});
  p.on_log({});
  p.add(Metric::TurnCount, 1, {{"dovek.turn.outcome", "success"}});
  // Spans and logs stay at one entry because an empty queue sends nothing. Metric totals survive a
  // read-out and go out again at each interval, so for them only a first export is awaited.
  EXPECT_TRUE(dovek_testing::wait_until([&] {
    return batches->spans() == std::vector<size_t>{1} && batches->logs() == std::vector<size_t>{1} &&
           !batches->metrics().empty();
  }));
}

TEST(TelemetryPipelines, ShutdownSendsWhatIsQueuedOnceAndDropsWhatComesAfter) {
  auto batches = std::make_shared<Batches>();
  Pipelines p(batches, {.max_queue = 16, .max_batch = 100, .batch_delay = 1h, .metric_interval = 1h});
  p.on_span({});
  p.on_log({});
  p.add(Metric::TurnCount, 1, {{"dovek.turn.outcome", "success"}});
  EXPECT_TRUE(p.shutdown());
  EXPECT_EQ(batches->spans(), std::vector<size_t>{1});
  EXPECT_EQ(batches->logs(), std::vector<size_t>{1});
  // One record for the one metric in use, exported once: the reader's interval has not passed, and
  // shutdown stops the reader before making its own last export.
  EXPECT_EQ(batches->metrics(), std::vector<size_t>{1});
  p.on_span({});
  p.on_log({});
  EXPECT_FALSE(p.shutdown());
  // The workers still run after a shutdown and answer a flush of nothing with true. This call
  // exports the metrics again, so their list is not compared below.
  EXPECT_TRUE(p.force_flush());
  EXPECT_EQ(batches->spans(), std::vector<size_t>{1});
  EXPECT_EQ(batches->logs(), std::vector<size_t>{1});
}

}  // namespace
}  // namespace dovek_telemetry
