#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "dovek-telemetry/instruments.h"

namespace dovek_telemetry {

namespace {

struct MetricSpec {
  std::string_view name;
  std::string_view unit;
  bool histogram;
  const std::vector<double>* bounds;
};

const std::vector<double> kLatency{0.01, 0.05, 0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 300};
const std::vector<double> kTurn{0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 300};
const std::vector<double> kTokens{0, 128, 512, 2048, 8192, 32768, 131072};

const MetricSpec kMetrics[kMetricCount] = {
    {"dovek.tool.count", "{call}", false, nullptr},         {"dovek.tool.wait", "s", true, &kLatency},
    {"dovek.tool.duration", "s", true, &kLatency},          {"dovek.model.request.count", "{request}", false, nullptr},
    {"dovek.model.request.duration", "s", true, &kLatency}, {"dovek.model.attempt.count", "{attempt}", false, nullptr},
    {"dovek.model.attempt.duration", "s", true, &kLatency}, {"dovek.model.first_output", "s", true, &kLatency},
    {"dovek.model.first_text", "s", true, &kLatency},       {"dovek.model.tokens", "{token}", true, &kTokens},
    {"dovek.turn.count", "{turn}", false, nullptr},         {"dovek.turn.duration", "s", true, &kTurn},
};

struct Aggregate {
  uint64_t sum_u = 0;
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<uint64_t> buckets;
};

// A bounded queue drained by one thread in batches, on a schedule or when a batch is full.
template <class T>
class BatchWorker {
 public:
  using Send = std::function<bool(const std::vector<T>&)>;
  BatchWorker(Send send, const PipelineSettings& s) : send_(std::move(send)), settings_(s) {
    thread_ = std::thread([this] { loop(); });
  }
  ~BatchWorker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= settings_.max_queue) return;
      queue_.push_back(std::move(item));
      if (queue_.size() < settings_.max_batch) return;
    }
    cv_.notify_all();
  }

  // Exports what is queued now; waits up to `budget` (none: without limit).
  bool flush(std::optional<std::chrono::milliseconds> budget, bool close) {
    std::unique_lock lock(mu_);
    if (close) closed_ = true;
    uint64_t ticket = ++requested_;
    cv_.notify_all();
    auto done = [&] { return completed_ >= ticket; };
    if (budget) {
      if (!cv_.wait_for(lock, *budget, done)) return false;
    } else {
      cv_.wait(lock, done);
    }
    return flush_ok_;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    auto next = std::chrono::steady_clock::now() + settings_.batch_delay;
    while (true) {
      cv_.wait_until(lock, next,
                     [&] { return stopping_ || requested_ > completed_ || queue_.size() >= settings_.max_batch; });
      if (stopping_ && requested_ == completed_) return;
      uint64_t serving = requested_;
      bool timed = std::chrono::steady_clock::now() >= next;
      bool all = serving > completed_ || timed;
      bool ok = true;
      // A flush or the schedule drains the queue; a full batch alone sends one batch.
      do {
        if (queue_.empty()) break;
        size_t n = std::min(queue_.size(), settings_.max_batch);
        std::vector<T> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
        queue_.erase(queue_.begin(), queue_.begin() + n);
        lock.unlock();
        bool sent = send_(batch);
        lock.lock();
        ok = ok && sent;
      } while (all);
      if (timed) next = std::chrono::steady_clock::now() + settings_.batch_delay;
      if (serving > completed_) {
        completed_ = serving;
        flush_ok_ = ok;
        cv_.notify_all();
      }
    }
  }

  Send send_;
  PipelineSettings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  bool stopping_ = false;
  uint64_t requested_ = 0;
  uint64_t completed_ = 0;
  bool flush_ok_ = true;
  std::thread thread_;
};

}  // namespace

struct Pipelines::Impl {
  std::shared_ptr<exporting::Exporter> exporter;
  PipelineSettings settings;
  uint64_t start_ns = clock::unix_ns();

  std::mutex meter_mu;
  std::map<exporting::MetricAttributes, Aggregate> aggregates[kMetricCount];

  std::mutex reader_mu;
  std::condition_variable reader_cv;
  bool reader_stop = false;
  std::thread reader;

  std::unique_ptr<BatchWorker<exporting::SpanRecord>> spans;
  std::unique_ptr<BatchWorker<exporting::LogRecord>> logs;
  std::atomic<bool> shut_down{false};

  bool export_metrics(std::vector<exporting::MetricRecord> metrics) {
    if (metrics.empty()) return true;
    return exporter->export_metrics(metrics);
  }
  std::vector<exporting::MetricRecord> collect();
  void stop_reader() {
    {
      std::lock_guard lock(reader_mu);
      if (reader_stop) return;
      reader_stop = true;
    }
    reader_cv.notify_all();
    reader.join();
  }
};

std::vector<exporting::MetricRecord> Pipelines::Impl::collect() {
  std::vector<exporting::MetricRecord> out;
  uint64_t now = clock::unix_ns();
  std::lock_guard lock(meter_mu);
  for (size_t i = 0; i < kMetricCount; ++i) {
    if (aggregates[i].empty()) continue;
    const auto& spec = kMetrics[i];
    exporting::MetricRecord m;
    m.name = spec.name;
    m.unit = spec.unit;
    m.histogram = spec.histogram;
    if (spec.bounds) m.bounds = *spec.bounds;
    m.start_unix_ns = start_ns;
    m.time_unix_ns = now;
    for (const auto& [attrs, agg] : aggregates[i]) {
      if (spec.histogram)
        m.histograms.push_back({.attributes = attrs,
                                .count = agg.count,
                                .sum = agg.sum,
                                .min = agg.min,
                                .max = agg.max,
                                .bucket_counts = agg.buckets});
      else m.sums.push_back({attrs, agg.sum_u});
    }
    out.push_back(std::move(m));
  }
  return out;
}

Pipelines::Pipelines(std::shared_ptr<exporting::Exporter> exporter, PipelineSettings settings)
    : impl_(std::make_unique<Impl>()) {
  impl_->exporter = std::move(exporter);
  impl_->settings = settings;
  auto* ex = impl_->exporter.get();
  impl_->spans = std::make_unique<BatchWorker<exporting::SpanRecord>>(
      [ex](const std::vector<exporting::SpanRecord>& b) { return ex->export_spans(b); }, settings);
  impl_->logs = std::make_unique<BatchWorker<exporting::LogRecord>>(
      [ex](const std::vector<exporting::LogRecord>& b) { return ex->export_logs(b); }, settings);
  Impl* impl = impl_.get();
  impl_->reader = std::thread([impl] {
    std::unique_lock lock(impl->reader_mu);
    while (!impl->reader_stop) {
      if (impl->reader_cv.wait_for(lock, impl->settings.metric_interval, [impl] { return impl->reader_stop; })) break;
      lock.unlock();
      impl->export_metrics(impl->collect());
      lock.lock();
    }
  });
}

Pipelines::~Pipelines() {
  impl_->stop_reader();
  impl_->spans.reset();
  impl_->logs.reset();
}

void Pipelines::on_span(exporting::SpanRecord span) { impl_->spans->push(std::move(span)); }
void Pipelines::on_log(exporting::LogRecord log) { impl_->logs->push(std::move(log)); }

void Pipelines::add(Metric m, uint64_t value, const exporting::MetricAttributes& attributes) {
  std::lock_guard lock(impl_->meter_mu);
  impl_->aggregates[static_cast<size_t>(m)][attributes].sum_u += value;
}

void Pipelines::record(Metric m, double value, const exporting::MetricAttributes& attributes) {
  const auto& bounds = *kMetrics[static_cast<size_t>(m)].bounds;
  std::lock_guard lock(impl_->meter_mu);
  auto& a = impl_->aggregates[static_cast<size_t>(m)][attributes];
  if (a.buckets.empty()) a.buckets.assign(bounds.size() + 1, 0);
  // Buckets are upper-inclusive: a value equal to a bound counts in that bound's bucket.
  size_t i = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
  ++a.buckets[i];
  a.min = a.count == 0 ? value : std::min(a.min, value);
  a.max = a.count == 0 ? value : std::max(a.max, value);
  ++a.count;
  a.sum += value;
}

std::vector<exporting::MetricRecord> Pipelines::collect() { return impl_->collect(); }

bool Pipelines::force_flush() {
  bool spans = impl_->spans->flush(/*budget=*/std::nullopt, /*close=*/false);
  bool metrics = impl_->export_metrics(impl_->collect());
  bool logs = impl_->logs->flush(/*budget=*/std::nullopt, /*close=*/false);
  return spans && metrics && logs;
}

bool Pipelines::shutdown() {
  if (impl_->shut_down.exchange(true)) return false;
  bool spans = impl_->spans->flush(std::chrono::seconds(1), /*close=*/true);
  impl_->stop_reader();
  bool metrics = impl_->export_metrics(impl_->collect());
  bool logs = impl_->logs->flush(std::chrono::seconds(1), /*close=*/true);
  return spans && metrics && logs;
}

// ---------------------------------------------------------------------------------------------

namespace {
// The owner keeps the instruments alive; readers take the plain pointer, one atomic read.
std::atomic<const turn::Instruments*> g_telemetry{nullptr};
std::atomic<std::shared_ptr<const turn::Instruments>> g_telemetry_owner;
}  // namespace

bool set_telemetry(std::shared_ptr<const turn::Instruments> instruments) {
  const turn::Instruments* made = instruments.get();
  std::shared_ptr<const turn::Instruments> none;
  if (!g_telemetry_owner.compare_exchange_strong(none, std::move(instruments), std::memory_order_acq_rel)) return false;
  g_telemetry.store(made, std::memory_order_release);
  return true;
}

const turn::Instruments* telemetry() { return g_telemetry.load(std::memory_order_acquire); }

namespace clock {
uint64_t unix_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
double seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return std::chrono::duration<double>(to - from).count();
}
}  // namespace clock

bool SpanContext::is_valid() const {
  auto nonzero = [](const auto& a) { return std::any_of(a.begin(), a.end(), [](uint8_t b) { return b != 0; }); };
  return nonzero(trace_id) && nonzero(span_id);
}

SpanContext new_span_context(const SpanContext* parent) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto fill = [](auto& a) {
    do {
      for (size_t i = 0; i < a.size(); i += 8) {
        uint64_t v = rng();
        for (size_t j = 0; j < 8 && i + j < a.size(); ++j) a[i + j] = static_cast<uint8_t>(v >> (8 * j));
      }
    } while (std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; }));
  };
  SpanContext c;
  if (parent && parent->is_valid()) {
    c.trace_id = parent->trace_id;
    c.trace_flags = parent->trace_flags;
    c.trace_state = parent->trace_state;
  } else {
    fill(c.trace_id);
    c.trace_flags = 1;
  }
  fill(c.span_id);
  return c;
}

}  // namespace dovek_telemetry
