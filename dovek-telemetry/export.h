#pragma once

// What the telemetry pipelines hand to an exporter: finished spans, log records and collected
// metrics, and the exporter interface (OTLP/HTTP in the program, a recorder in tests).

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dovek-telemetry/trace.h"

namespace dovek_telemetry::exporting {

using Value = std::variant<std::string, bool, int64_t, double>;
struct Attribute {
  std::string key;
  Value value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

enum class SpanKind : uint8_t { Internal = 1, Server = 2, Client = 3 };
enum class StatusCode : uint8_t { Unset = 0, Ok = 1, Error = 2 };

struct SpanRecord {
  SpanContext context;
  std::array<uint8_t, 8> parent_span_id{};  // zero: a root span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  uint64_t start_unix_ns = 0;
  uint64_t end_unix_ns = 0;
  std::vector<Attribute> attributes;
  StatusCode status = StatusCode::Unset;
  std::string status_message;
};

struct LogRecord {
  uint64_t time_unix_ns = 0;
  uint64_t observed_unix_ns = 0;
  SpanContext context;
  std::string event_name;
  std::vector<Attribute> attributes;
};

// Metric attributes are all texts.
using MetricAttributes = std::vector<std::pair<std::string, std::string>>;

struct SumPoint {
  MetricAttributes attributes;
  uint64_t value = 0;
};
struct HistogramPoint {
  MetricAttributes attributes;
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<uint64_t> bucket_counts;  // one more than the bounds
};

// One instrument's cumulative state since the meter began.
struct MetricRecord {
  std::string name;
  std::string unit;
  bool histogram = false;
  std::vector<double> bounds;
  uint64_t start_unix_ns = 0;
  uint64_t time_unix_ns = 0;
  std::vector<SumPoint> sums;
  std::vector<HistogramPoint> histograms;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  // True when the collector took the batch. Called from one pipeline thread per signal.
  virtual bool export_spans(const std::vector<SpanRecord>& spans) = 0;
  virtual bool export_metrics(const std::vector<MetricRecord>& metrics) = 0;
  virtual bool export_logs(const std::vector<LogRecord>& logs) = 0;
};

}  // namespace dovek_telemetry::exporting
