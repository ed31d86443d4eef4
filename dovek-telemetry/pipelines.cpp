#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stop_token>
#include <variant>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/readiness.h"
#include "async/task.h"
#include "async/thread.h"
#include "async/waiters.h"

#include "dovek-telemetry/instruments.h"

namespace dovek_telemetry {

namespace {

struct MetricSpec {
  std::string_view name;
  std::string_view unit;
  bool histogram;
  std::span<const double> bounds;  // histograms only
};

constexpr double kLatency[] = {0.01, 0.05, 0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 300};
constexpr double kTurn[] = {0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 300};
constexpr double kTokens[] = {0, 128, 512, 2048, 8192, 32768, 131072};

constexpr MetricSpec kMetrics[kMetricCount] = {
    {"dovek.tool.count", "{call}", false, {}},
    {"dovek.tool.wait", "s", true, kLatency},
    {"dovek.tool.duration", "s", true, kLatency},
    {"dovek.model.request.count", "{request}", false, {}},
    {"dovek.model.request.duration", "s", true, kLatency},
    {"dovek.model.attempt.count", "{attempt}", false, {}},
    {"dovek.model.attempt.duration", "s", true, kLatency},
    {"dovek.model.first_output", "s", true, kLatency},
    {"dovek.model.first_text", "s", true, kLatency},
    {"dovek.model.tokens", "{token}", true, kTokens},
    {"dovek.turn.count", "{turn}", false, {}},
    {"dovek.turn.duration", "s", true, kTurn},
};

struct Aggregate {
  uint64_t sum_u = 0;
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<uint64_t> buckets;
};

// A bounded queue drained in batches, on a schedule or when a batch is full, by one owned thread
// that runs an event loop of its own and alone holds the batch: recorders hand items over through
// `inbox_` and only count them (for the bound), flushes come as messages in the same order, and
// the thread is woken when a batch is full or a flush waits. Exports block that thread only.
template <class T>
class BatchWorker {
  struct Flush {
    std::shared_ptr<std::promise<bool>> done;
  };
  using Message = std::variant<T, Flush>;
  // Room for the flushes of every caller at once, beside a full queue.
  static constexpr size_t kFlushRoom = 64;

 public:
  using Send = std::function<bool(const std::vector<T>&)>;
  BatchWorker(Send send, const PipelineSettings& s, std::string name)
      : send_(std::move(send)), settings_(s), inbox_(s.max_queue + kFlushRoom) {
    thread_ =
        dovek_async::spawn_thread(std::move(name), [this](std::stop_token stop) { dovek_async::run_here(run(stop)); });
  }
  ~BatchWorker() {
    ending_.store(true);
    thread_.request_stop();
    thread_.join();
  }

  void push(T item) {
    if (closed_.load()) return;
    size_t before = queued_.fetch_add(1);
    Message m{std::move(item)};
    if (before >= settings_.max_queue || inbox_.try_send(m) != dovek_async::TrySend::Sent) {
      queued_.fetch_sub(1);
      return;
    }
    if (before + 1 >= settings_.max_batch) wake_->notify_all();
  }

  // Exports what is queued now; waits up to `budget` (none: without limit).
  bool flush(std::optional<std::chrono::milliseconds> budget, bool close) {
    if (close) {
      closed_.store(true);
      // Past the budget of the last flush, what the collector has not taken is dropped.
      if (budget) give_up_at_.store((std::chrono::steady_clock::now() + *budget).time_since_epoch().count());
    }
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    Message m{Flush{std::move(done)}};
    flushes_.fetch_add(1);
    if (auto sent = inbox_.try_send(m); sent != dovek_async::TrySend::Sent) {
      flushes_.fetch_sub(1);
      if (sent != dovek_async::TrySend::Closed) return false;
      // Its owner stopped the worker, which sends what it holds as it ends: that is the answer.
      if (budget && final_.wait_for(*budget) != std::future_status::ready) return false;
      return final_.get();
    }
    wake_->notify_all();
    if (budget) {
      if (result.wait_for(*budget) != std::future_status::ready) return false;
    }
    try {
      return result.get();
    } catch (const std::future_error&) {  // the thread ended without serving it
      return false;
    }
  }

 private:
  dovek_async::Async<void> run(std::stop_token stop) {
    std::stop_callback on_stop(stop, [wake = wake_] { wake->notify_all(); });
    std::deque<T> pending;
    // Sends batches while `more` says so; true when the collector took all that was sent. Once
    // the worker is being dropped, or the closing flush's budget has run out, nothing more goes:
    // what is left is dropped, and the answer is false.
    auto send_while = [&](auto more) {
      bool ok = true;
      while (!pending.empty() && more()) {
        if (abandoned()) {
          queued_.fetch_sub(pending.size());
          pending.clear();
          return false;
        }
        size_t n = std::min(pending.size(), settings_.max_batch);
        std::vector<T> batch(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.begin() + n));
        pending.erase(pending.begin(), pending.begin() + n);
        queued_.fetch_sub(n);
        ok = send_(batch) && ok;
      }
      return ok;
    };
    auto all = [] { return true; };
    auto next = std::chrono::steady_clock::now() + settings_.batch_delay;
    dovek_async::Readiness due{wake_, [&] {
                                 return stop.stop_requested() || flushes_.load() > 0 ||
                                        (inbox_.ready() && queued_.load() >= settings_.max_batch);
                               }};
    while (true) {
      auto wait = dovek_async::first_ready({due}, next);
      (void)co_await std::move(wait);
      // Items and flushes in the order they came: a flush exports what was queued before it.
      Message m;
      while (inbox_.try_receive(m)) {
        if (auto* item = std::get_if<T>(&m)) {
          pending.push_back(std::move(*item));
        } else {
          flushes_.fetch_sub(1);
          std::get<Flush>(m).done->set_value(send_while(all));
        }
      }
      if (stop.stop_requested()) {
        // Asked by the thread's owner (a runtime that ends): what is queued still goes out, and a
        // flush that came meanwhile, or comes later, learns how that went.
        inbox_.finish();
        std::vector<std::shared_ptr<std::promise<bool>>> waiting;
        while (inbox_.try_receive(m)) {
          if (auto* item = std::get_if<T>(&m)) {
            pending.push_back(std::move(*item));
          } else {
            flushes_.fetch_sub(1);
            waiting.push_back(std::move(std::get<Flush>(m).done));
          }
        }
        const bool delivered = !ending_.load() && send_while(all);
        for (auto& done : waiting) done->set_value(delivered);
        final_promise_.set_value(delivered);
        inbox_.close();
        co_return;
      }
      if (std::chrono::steady_clock::now() >= next) {
        (void)send_while(all);
        next = std::chrono::steady_clock::now() + settings_.batch_delay;
      } else {
        (void)send_while([&] { return pending.size() >= settings_.max_batch; });
      }
    }
  }

  bool abandoned() const {
    return ending_.load() || std::chrono::steady_clock::now().time_since_epoch().count() >= give_up_at_.load();
  }

  Send send_;
  PipelineSettings settings_;
  dovek_async::Queue<Message> inbox_;
  std::shared_ptr<dovek_async::Waiters> wake_ = std::make_shared<dovek_async::Waiters>();
  std::atomic<size_t> queued_{0};   // in the inbox and in the batch not yet sent
  std::atomic<size_t> flushes_{0};  // in the inbox
  std::atomic<bool> closed_{false};
  std::atomic<bool> ending_{false};
  // The steady clock's count past which nothing more is sent; set by the closing flush.
  std::atomic<std::chrono::steady_clock::rep> give_up_at_{std::numeric_limits<std::chrono::steady_clock::rep>::max()};
  // Whether the collector took what the worker sent as its owner stopped it.
  std::promise<bool> final_promise_;
  std::shared_future<bool> final_ = final_promise_.get_future().share();
  dovek_async::OwnedThread thread_;
};

}  // namespace

struct Pipelines::Impl {
  std::shared_ptr<exporting::Exporter> exporter;
  PipelineSettings settings;
  uint64_t start_ns = clock::unix_ns();

  // A small leaf that every recording thread updates: held for one point's update or one
  // read-out, never across an export.
  std::mutex meter_mu;
  std::map<exporting::MetricAttributes, Aggregate> aggregates[kMetricCount];

  std::shared_ptr<dovek_async::Waiters> reader_wake = std::make_shared<dovek_async::Waiters>();
  std::atomic<bool> reader_stop{false};
  dovek_async::OwnedThread reader;

  std::unique_ptr<BatchWorker<exporting::SpanRecord>> spans;
  std::unique_ptr<BatchWorker<exporting::LogRecord>> logs;
  std::atomic<bool> shut_down{false};

  bool export_metrics(std::vector<exporting::MetricRecord> metrics) {
    if (metrics.empty()) return true;
    return exporter->export_metrics(metrics);
  }
  std::vector<exporting::MetricRecord> collect();
  // The periodic reader: exports the metrics every interval until it is stopped.
  dovek_async::Async<void> read_metrics(std::stop_token stop);
  void stop_reader() {
    if (reader_stop.exchange(true)) return;
    reader_wake->notify_all();
    reader.join();
  }
};

dovek_async::Async<void> Pipelines::Impl::read_metrics(std::stop_token stop) {
  std::stop_callback on_stop(stop, [wake = reader_wake] { wake->notify_all(); });
  dovek_async::Readiness stopping{reader_wake, [&] { return reader_stop.load() || stop.stop_requested(); }};
  while (true) {
    auto wait = dovek_async::first_ready({stopping}, std::chrono::steady_clock::now() + settings.metric_interval);
    if (co_await std::move(wait) == 0) co_return;
    export_metrics(collect());
  }
}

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
    m.bounds.assign(spec.bounds.begin(), spec.bounds.end());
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
      [ex](const std::vector<exporting::SpanRecord>& b) { return ex->export_spans(b); }, settings, "otlp-spans");
  impl_->logs = std::make_unique<BatchWorker<exporting::LogRecord>>(
      [ex](const std::vector<exporting::LogRecord>& b) { return ex->export_logs(b); }, settings, "otlp-logs");
  Impl* impl = impl_.get();
  impl_->reader = dovek_async::spawn_thread(
      "otlp-metrics", [impl](std::stop_token stop) { dovek_async::run_here(impl->read_metrics(stop)); });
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
  const auto bounds = kMetrics[static_cast<size_t>(m)].bounds;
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
