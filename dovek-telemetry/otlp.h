/*
 * Plain C++ mirrors of the OTLP messages, with each signal nested the same way: a request holds
 * resources, a resource its scopes, and a scope its spans, metrics or log records. The encode
 * functions fill these structs from finished records and return serialized bytes, while the
 * response structs describe the collector's reply. The field numbers are assigned in otlp.cpp, so
 * a member added here needs an entry there to be sent.
 */
#pragma once

// The OTLP/HTTP protobuf messages that the exporter sends and the collector answers with, and
// the conversion of finished records into export requests.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovek-telemetry/export.h"
#include "formats/protobuf.h"

namespace dovek_telemetry::otlp {

// Order matters: otlp.cpp maps the alternatives to wire fields by index, so swapping bool and
// int64_t would bind each to the other's field. Index 0, monostate, has no field and stands for a
// value that was not set.
struct AnyValue {
  std::variant<std::monostate, std::string, bool, int64_t, double> value;
};
struct KeyValue {
  std::string key;
  std::optional<AnyValue> value;
};
struct InstrumentationScope {
  std::string name;
  std::string version;
};
struct Resource {
  std::vector<KeyValue> attributes;
};

struct Status {
  std::string message;
  int32_t code = 0;
};
// Ids hold raw bytes, not hex, and an empty parent_span_id means a root span. Times are Unix
// nanoseconds.
struct Span {
  std::string trace_id;  // bytes
  std::string span_id;
  std::string trace_state;
  std::string parent_span_id;
  std::string name;
  int32_t kind = 0;
  uint64_t start_time_unix_nano = 0;
  uint64_t end_time_unix_nano = 0;
  std::vector<KeyValue> attributes;
  std::optional<Status> status;
  uint32_t flags = 0;
};
struct ScopeSpans {
  std::optional<InstrumentationScope> scope;
  std::vector<Span> spans;
};
struct ResourceSpans {
  std::optional<Resource> resource;
  std::vector<ScopeSpans> scope_spans;
};
struct ExportTraceServiceRequest {
  std::vector<ResourceSpans> resource_spans;
};

struct NumberDataPoint {
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  // Bound to wire fields by index, as in AnyValue; the totals built by encode_metrics use int64_t.
  std::variant<std::monostate, double, int64_t> value;
  std::vector<KeyValue> attributes;
};
// The distribution of one attribute set. encode_metrics fills it with designated initializers, so
// the member order here and there must agree.
struct HistogramDataPoint {
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  uint64_t count = 0;
  // Optional, like min and max below, so that a real 0.0 can be told from no value.
  std::optional<double> sum;
  std::vector<uint64_t> bucket_counts;
  std::vector<double> explicit_bounds;
  std::vector<KeyValue> attributes;
  std::optional<double> min;
  std::optional<double> max;
};
struct Sum {
  std::vector<NumberDataPoint> data_points;
  int32_t aggregation_temporality = 0;  // 2: cumulative
  bool is_monotonic = false;
};
struct Histogram {
  std::vector<HistogramDataPoint> data_points;
  int32_t aggregation_temporality = 0;
};
struct Metric {
  std::string name;
  std::string description;
  std::string unit;
  // Holds a Sum or a Histogram, never both; monostate means that no data was set.
  std::variant<std::monostate, Sum, Histogram> data;
};
struct ScopeMetrics {
  std::optional<InstrumentationScope> scope;
  std::vector<Metric> metrics;
};
struct ResourceMetrics {
  std::optional<Resource> resource;
  std::vector<ScopeMetrics> scope_metrics;
};
struct ExportMetricsServiceRequest {
  std::vector<ResourceMetrics> resource_metrics;
};

// trace_id and span_id are either both filled or both empty, the latter for a log without a valid
// span context.
struct LogRecord {
  uint64_t time_unix_nano = 0;
  std::vector<KeyValue> attributes;
  uint32_t flags = 0;
  std::string trace_id;
  std::string span_id;
  uint64_t observed_time_unix_nano = 0;
  std::string event_name;
};
struct ScopeLogs {
  std::optional<InstrumentationScope> scope;
  std::vector<LogRecord> log_records;
};
struct ResourceLogs {
  std::optional<Resource> resource;
  std::vector<ScopeLogs> scope_logs;
};
struct ExportLogsServiceRequest {
  std::vector<ResourceLogs> resource_logs;
};

// The partial-success part of every export response: rejected count and error message.
struct PartialSuccess {
  int64_t rejected = 0;
  std::string error_message;
};
// Distinct types, not aliases, because each has its own message table with its own name for the
// rejected count. An alias would be the same type and could not carry three tables.
struct ExportTracePartialSuccess : PartialSuccess {};
struct ExportMetricsPartialSuccess : PartialSuccess {};
struct ExportLogsPartialSuccess : PartialSuccess {};
// An absent partial_success means that everything was accepted. When it is present, rejected may
// still be 0, with error_message serving as a warning.
struct ExportTraceServiceResponse {
  std::optional<ExportTracePartialSuccess> partial_success;
};
struct ExportMetricsServiceResponse {
  std::optional<ExportMetricsPartialSuccess> partial_success;
};
struct ExportLogsServiceResponse {
  std::optional<ExportLogsPartialSuccess> partial_success;
};

// The export requests of one batch under the program's resource and scope.
std::string encode_spans(const std::vector<exporting::SpanRecord>& spans);
// Sums and histograms are marked cumulative, so the records must hold totals since their start
// time, not increments since the last export.
std::string encode_metrics(const std::vector<exporting::MetricRecord>& metrics);
std::string encode_logs(const std::vector<exporting::LogRecord>& logs);

}  // namespace dovek_telemetry::otlp

// Each message declared here has its DOVEK_DEFINE_MESSAGE table in otlp.cpp. Both stand outside
// the namespace, hence the qualified names.
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::AnyValue);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::KeyValue);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::InstrumentationScope);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::Resource);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::Status);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::Span);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ScopeSpans);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ResourceSpans);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ExportTraceServiceRequest);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::NumberDataPoint);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::HistogramDataPoint);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::Sum);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::Histogram);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::Metric);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ScopeMetrics);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ResourceMetrics);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ExportMetricsServiceRequest);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::LogRecord);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ScopeLogs);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ResourceLogs);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ExportLogsServiceRequest);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ExportTracePartialSuccess);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ExportMetricsPartialSuccess);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ExportLogsPartialSuccess);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ExportTraceServiceResponse);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ExportMetricsServiceResponse);
DOVEK_DECLARE_MESSAGE(dovek_telemetry::otlp::ExportLogsServiceResponse);
