#pragma once

// The shared instrument set: the span and log pipelines and the twelve metric instruments that
// every telemetry handle records into, and the process-wide cell that holds it once telemetry
// runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "dovek-telemetry/export.h"
#include "dovek-telemetry/turn.h"

namespace dovek_telemetry {

struct PipelineSettings {
  size_t max_queue = 1024;
  size_t max_batch = 128;
  std::chrono::milliseconds batch_delay{5000};
  std::chrono::milliseconds metric_interval{30000};
};

enum class Metric : uint8_t {
  ToolCount,
  ToolWait,
  ToolDuration,
  ModelRequestCount,
  ModelRequestDuration,
  ModelAttemptCount,
  ModelAttemptDuration,
  ModelFirstOutput,
  ModelFirstText,
  ModelTokens,
  TurnCount,
  TurnDuration,
};
inline constexpr size_t kMetricCount = 12;

// The three pipelines over one exporter: batched spans and log records, and the periodic metric
// reader. Each runs a thread of its own until shut down.
class Pipelines {
 public:
  Pipelines(std::shared_ptr<exporting::Exporter> exporter, PipelineSettings settings = {});
  ~Pipelines();
  Pipelines(const Pipelines&) = delete;
  Pipelines& operator=(const Pipelines&) = delete;

  // Dropped when the queue is full or the pipelines are shut down.
  void on_span(exporting::SpanRecord span);
  void on_log(exporting::LogRecord log);
  // Metric instruments: cumulative sums and explicit-bucket histograms per attribute set.
  void add(Metric m, uint64_t value, const exporting::MetricAttributes& attributes);
  void record(Metric m, double value, const exporting::MetricAttributes& attributes);
  // The cumulative state of every instrument that has points, in table order.
  std::vector<exporting::MetricRecord> collect();

  // Exports everything queued and the metrics now; true when all of it was taken.
  bool force_flush();
  // Spans (1 second), metrics, then logs (1 second); every step runs; true when all succeeded.
  bool shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_telemetry

namespace dovek_telemetry::turn {

struct Instruments {
  std::shared_ptr<Pipelines> pipelines;
};

}  // namespace dovek_telemetry::turn

namespace dovek_telemetry {

// Sets the process-wide cell once; false (and nothing changes) when it is set already.
bool set_telemetry(std::shared_ptr<const turn::Instruments> instruments);
// The instruments, or null while telemetry is off. One atomic read.
const turn::Instruments* telemetry();

namespace clock {
uint64_t unix_ns();
// Seconds between two monotonic instants; 0 when negative.
double seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);
}  // namespace clock

// A new span's context: a new trace (or the parent's), a new span id, sampled.
SpanContext new_span_context(const SpanContext* parent);

}  // namespace dovek_telemetry
