/*
 * Turns batches of finished spans, metrics and log records into serialized OTLP requests, and ties
 * the message structs to their wire layout. The DOVEK_DEFINE_MESSAGE tables pair struct members
 * with field numbers and, where needed, a wire kind. The three encode functions then work alike:
 * copy each record into its message struct, put the batch under one scope and one resource, and
 * pass the request to the protobuf encoder. No state is kept between calls, so each request is
 * complete by itself.
 */
#include "dovek-telemetry/otlp.h"
#include "config/version.h"

#include "formats/protobuf_fields.h"

namespace o = dovek_telemetry::otlp;
using dovek_formats::protobuf::field;
using dovek_formats::protobuf::Kind;
using dovek_formats::protobuf::oneof;

// The template number is the variant index, the first argument the wire field. They coincide for
// all four types here, but not in NumberDataPoint or Metric. Inserting an alternative into the
// variant means renumbering the indexes, while the field numbers must stay.
DOVEK_DEFINE_MESSAGE(o::AnyValue, "AnyValue", oneof<&o::AnyValue::value, 1>(1, "value"),
                     oneof<&o::AnyValue::value, 2>(2, "value"), oneof<&o::AnyValue::value, 3>(3, "value"),
                     oneof<&o::AnyValue::value, 4>(4, "value"));
DOVEK_DEFINE_MESSAGE(o::KeyValue, "KeyValue", field<&o::KeyValue::key>(1, "key"),
                     field<&o::KeyValue::value>(2, "value"));
DOVEK_DEFINE_MESSAGE(o::InstrumentationScope, "InstrumentationScope", field<&o::InstrumentationScope::name>(1, "name"),
                     field<&o::InstrumentationScope::version>(2, "version"));
DOVEK_DEFINE_MESSAGE(o::Resource, "Resource", field<&o::Resource::attributes>(1, "attributes"));
// Numbering starts at 2 because OTLP reserves field 1 of Status.
DOVEK_DEFINE_MESSAGE(o::Status, "Status", field<&o::Status::message>(2, "message"), field<&o::Status::code>(3, "code"));
// The ids are std::string in C++ but protobuf bytes on the wire, as they need not be valid UTF-8.
// Times are fixed64: current Unix nanoseconds take 8 bytes that way against 9 as a varint. Fields
// 10 to 14, OTLP's events, links and dropped counts, are not sent.
DOVEK_DEFINE_MESSAGE(o::Span, "Span", field<&o::Span::trace_id, Kind::Bytes>(1, "trace_id"),
                     field<&o::Span::span_id, Kind::Bytes>(2, "span_id"),
                     field<&o::Span::trace_state>(3, "trace_state"),
                     field<&o::Span::parent_span_id, Kind::Bytes>(4, "parent_span_id"),
                     field<&o::Span::name>(5, "name"), field<&o::Span::kind, Kind::Enum>(6, "kind"),
                     field<&o::Span::start_time_unix_nano, Kind::Fixed64>(7, "start_time_unix_nano"),
                     field<&o::Span::end_time_unix_nano, Kind::Fixed64>(8, "end_time_unix_nano"),
                     field<&o::Span::attributes>(9, "attributes"), field<&o::Span::status>(15, "status"),
                     field<&o::Span::flags, Kind::Fixed32>(16, "flags"));
DOVEK_DEFINE_MESSAGE(o::ScopeSpans, "ScopeSpans", field<&o::ScopeSpans::scope>(1, "scope"),
                     field<&o::ScopeSpans::spans>(2, "spans"));
DOVEK_DEFINE_MESSAGE(o::ResourceSpans, "ResourceSpans", field<&o::ResourceSpans::resource>(1, "resource"),
                     field<&o::ResourceSpans::scope_spans>(2, "scope_spans"));
DOVEK_DEFINE_MESSAGE(o::ExportTraceServiceRequest, "ExportTraceServiceRequest",
                     field<&o::ExportTraceServiceRequest::resource_spans>(1, "resource_spans"));
// A double (index 1) is field 4 and an int64_t (index 2) is field 6; encode_metrics fills only the
// integer form.
DOVEK_DEFINE_MESSAGE(o::NumberDataPoint, "NumberDataPoint",
                     field<&o::NumberDataPoint::start_time_unix_nano, Kind::Fixed64>(2, "start_time_unix_nano"),
                     field<&o::NumberDataPoint::time_unix_nano, Kind::Fixed64>(3, "time_unix_nano"),
                     oneof<&o::NumberDataPoint::value, 1>(4, "value"),
                     oneof<&o::NumberDataPoint::value, 2, Kind::SFixed64>(6, "value"),
                     field<&o::NumberDataPoint::attributes>(7, "attributes"));
DOVEK_DEFINE_MESSAGE(o::HistogramDataPoint, "HistogramDataPoint",
                     field<&o::HistogramDataPoint::start_time_unix_nano, Kind::Fixed64>(2, "start_time_unix_nano"),
                     field<&o::HistogramDataPoint::time_unix_nano, Kind::Fixed64>(3, "time_unix_nano"),
                     field<&o::HistogramDataPoint::count, Kind::Fixed64>(4, "count"),
                     field<&o::HistogramDataPoint::sum>(5, "sum"),
                     field<&o::HistogramDataPoint::bucket_counts, Kind::Fixed64>(6, "bucket_counts"),
                     field<&o::HistogramDataPoint::explicit_bounds>(7, "explicit_bounds"),
                     field<&o::HistogramDataPoint::attributes>(9, "attributes"),
                     field<&o::HistogramDataPoint::min>(11, "min"), field<&o::HistogramDataPoint::max>(12, "max"));
DOVEK_DEFINE_MESSAGE(o::Sum, "Sum", field<&o::Sum::data_points>(1, "data_points"),
                     field<&o::Sum::aggregation_temporality, Kind::Enum>(2, "aggregation_temporality"),
                     field<&o::Sum::is_monotonic>(3, "is_monotonic"));
DOVEK_DEFINE_MESSAGE(o::Histogram, "Histogram", field<&o::Histogram::data_points>(1, "data_points"),
                     field<&o::Histogram::aggregation_temporality, Kind::Enum>(2, "aggregation_temporality"));
// Index 1, Sum, is field 7 and index 2, Histogram, is field 9, so the active alternative decides
// which metric type the collector sees.
DOVEK_DEFINE_MESSAGE(o::Metric, "Metric", field<&o::Metric::name>(1, "name"),
                     field<&o::Metric::description>(2, "description"), field<&o::Metric::unit>(3, "unit"),
                     oneof<&o::Metric::data, 1>(7, "data"), oneof<&o::Metric::data, 2>(9, "data"));
DOVEK_DEFINE_MESSAGE(o::ScopeMetrics, "ScopeMetrics", field<&o::ScopeMetrics::scope>(1, "scope"),
                     field<&o::ScopeMetrics::metrics>(2, "metrics"));
DOVEK_DEFINE_MESSAGE(o::ResourceMetrics, "ResourceMetrics", field<&o::ResourceMetrics::resource>(1, "resource"),
                     field<&o::ResourceMetrics::scope_metrics>(2, "scope_metrics"));
DOVEK_DEFINE_MESSAGE(o::ExportMetricsServiceRequest, "ExportMetricsServiceRequest",
                     field<&o::ExportMetricsServiceRequest::resource_metrics>(1, "resource_metrics"));
// There is no severity or body field, so what a log says is carried by event_name and the
// attributes alone.
DOVEK_DEFINE_MESSAGE(o::LogRecord, "LogRecord",
                     field<&o::LogRecord::time_unix_nano, Kind::Fixed64>(1, "time_unix_nano"),
                     field<&o::LogRecord::attributes>(6, "attributes"),
                     field<&o::LogRecord::flags, Kind::Fixed32>(8, "flags"),
                     field<&o::LogRecord::trace_id, Kind::Bytes>(9, "trace_id"),
                     field<&o::LogRecord::span_id, Kind::Bytes>(10, "span_id"),
                     field<&o::LogRecord::observed_time_unix_nano, Kind::Fixed64>(11, "observed_time_unix_nano"),
                     field<&o::LogRecord::event_name>(12, "event_name"));
DOVEK_DEFINE_MESSAGE(o::ScopeLogs, "ScopeLogs", field<&o::ScopeLogs::scope>(1, "scope"),
                     field<&o::ScopeLogs::log_records>(2, "log_records"));
DOVEK_DEFINE_MESSAGE(o::ResourceLogs, "ResourceLogs", field<&o::ResourceLogs::resource>(1, "resource"),
                     field<&o::ResourceLogs::scope_logs>(2, "scope_logs"));
DOVEK_DEFINE_MESSAGE(o::ExportLogsServiceRequest, "ExportLogsServiceRequest",
                     field<&o::ExportLogsServiceRequest::resource_logs>(1, "resource_logs"));
// The three partial-success tables bind the same two members of the PartialSuccess base; only the
// message name and the name of field 1 differ, after the signal being counted.
DOVEK_DEFINE_MESSAGE(o::ExportTracePartialSuccess, "ExportTracePartialSuccess",
                     field<&o::PartialSuccess::rejected>(1, "rejected_spans"),
                     field<&o::PartialSuccess::error_message>(2, "error_message"));
DOVEK_DEFINE_MESSAGE(o::ExportMetricsPartialSuccess, "ExportMetricsPartialSuccess",
                     field<&o::PartialSuccess::rejected>(1, "rejected_data_points"),
                     field<&o::PartialSuccess::error_message>(2, "error_message"));
DOVEK_DEFINE_MESSAGE(o::ExportLogsPartialSuccess, "ExportLogsPartialSuccess",
                     field<&o::PartialSuccess::rejected>(1, "rejected_log_records"),
                     field<&o::PartialSuccess::error_message>(2, "error_message"));
DOVEK_DEFINE_MESSAGE(o::ExportTraceServiceResponse, "ExportTraceServiceResponse",
                     field<&o::ExportTraceServiceResponse::partial_success>(1, "partial_success"));
DOVEK_DEFINE_MESSAGE(o::ExportMetricsServiceResponse, "ExportMetricsServiceResponse",
                     field<&o::ExportMetricsServiceResponse::partial_success>(1, "partial_success"));
DOVEK_DEFINE_MESSAGE(o::ExportLogsServiceResponse, "ExportLogsServiceResponse",
                     field<&o::ExportLogsServiceResponse::partial_success>(1, "partial_success"));

namespace dovek_telemetry::otlp {

namespace {

KeyValue text(std::string key, std::string value) { return {std::move(key), AnyValue{std::move(value)}}; }

std::vector<KeyValue> attributes(const std::vector<exporting::Attribute>& in) {
  std::vector<KeyValue> out;
  out.reserve(in.size());
  for (const auto& a : in) {
    AnyValue v;
    // The lambda is compiled once per alternative of the source variant, so the static type picks
    // the AnyValue alternative: an int64_t 7 lands at index 3 and goes out as integer field 3, not
    // as the text "7".
    std::visit([&](const auto& x) { v.value = x; }, a.value);
    out.push_back({a.key, std::move(v)});
  }
  return out;
}

// Metric attributes are text pairs, so unlike the overload above this one sends strings only.
std::vector<KeyValue> attributes(const exporting::MetricAttributes& in) {
  std::vector<KeyValue> out;
  out.reserve(in.size());
  for (const auto& [k, v] : in) out.push_back(text(k, v));
  return out;
}

// All three encoders call this, so spans, metrics and logs arrive under the same service name and
// version. The schema version is a string attribute, so a query on it has to compare with "3", not
// the number.
Resource resource() {
  return Resource{{text("service.name", "dovek-cli"), text("service.version", dovek_config::kProgramVersion),
                   text("dovek.telemetry.schema.version", "3")}};
}

InstrumentationScope scope() { return {"dovek.telemetry", ""}; }

// Copies a binary id into a string of exactly N raw bytes, not hex. The length is passed because
// ids may hold zero bytes: {0x00, 0xAB} gives two characters, where reading it as a C string would
// give none.
template <size_t N>
std::string bytes(const std::array<uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}

}  // namespace

// An empty batch still yields a request, with the resource and scope but no spans; a caller that
// wants nothing sent has to check first.
std::string encode_spans(const std::vector<exporting::SpanRecord>& spans) {
  ScopeSpans ss{scope(), {}};
  for (const auto& s : spans) {
    Span out;
    out.trace_id = bytes(s.context.trace_id);
    out.span_id = bytes(s.context.span_id);
    out.trace_state = s.context.trace_state;
    // An all-zero parent id marks a root span. Its field stays empty, which OTLP reads as "no
    // parent"; eight zero bytes would be an invalid id.
    if (s.parent_span_id != std::array<uint8_t, 8>{}) out.parent_span_id = bytes(s.parent_span_id);
    out.name = s.name;
    // The enumerator's number goes onto the wire unchanged, so the record's span kinds have to be
    // numbered as in OTLP. The same holds for the status code below.
    out.kind = static_cast<int32_t>(s.kind);
    out.start_time_unix_nano = s.start_unix_ns;
    out.end_time_unix_nano = s.end_unix_ns;
    out.attributes = attributes(s.attributes);
    out.status = Status{s.status_message, static_cast<int32_t>(s.status)};
    // The low byte carries the trace flags; bit 8 says whether the parent's remote flag is known.
    out.flags = s.context.trace_flags | 0x100u;
    ss.spans.push_back(std::move(out));
  }
  ExportTraceServiceRequest req;
  req.resource_spans.push_back({resource(), {std::move(ss)}});
  return dovek_formats::protobuf::encode(req);
}

// Each record becomes one metric with a data point per entry of its point list. Values are running
// totals, not increments: 5 calls followed by 3 more are sent as 5, then as 8.
std::string encode_metrics(const std::vector<exporting::MetricRecord>& metrics) {
  ScopeMetrics sm{scope(), {}};
  for (const auto& m : metrics) {
    Metric out;
    out.name = m.name;
    out.unit = m.unit;
    if (m.histogram) {
      Histogram h;
      // 2 is cumulative. The default 0 means unspecified and would leave the collector unable to
      // tell totals from increments.
      h.aggregation_temporality = 2;
      // OTLP carries bounds per point, so each point repeats the metric's. It expects one more
      // count than bounds, the last for values above the highest: bounds {1, 5} go with three
      // counts, and a value of exactly 5 belongs to the second. C++ requires designated
      // initializers in declaration order, so reordering the struct's members breaks this.
      for (const auto& p : m.histograms)
        h.data_points.push_back({.start_time_unix_nano = m.start_unix_ns,
                                 .time_unix_nano = m.time_unix_ns,
                                 .count = p.count,
                                 .sum = p.sum,
                                 .bucket_counts = p.bucket_counts,
                                 .explicit_bounds = m.bounds,
                                 .attributes = attributes(p.attributes),
                                 .min = p.min,
                                 .max = p.max});
      out.data = std::move(h);
    } else {
      Sum s;
      s.aggregation_temporality = 2;
      // Tells the collector that the total only grows, so a drop is read as a restart of the
      // counter, not as a decrease.
      s.is_monotonic = true;
      // The cast selects the int64_t alternative, so totals go out in field 6. The initializer is
      // positional: start, time, value, attributes must follow NumberDataPoint's order, and
      // swapping the two times would still compile.
      for (const auto& p : m.sums)
        s.data_points.push_back(
            {m.start_unix_ns, m.time_unix_ns, static_cast<int64_t>(p.value), attributes(p.attributes)});
      out.data = std::move(s);
    }
    sm.metrics.push_back(std::move(out));
  }
  ExportMetricsServiceRequest req;
  req.resource_metrics.push_back({resource(), {std::move(sm)}});
  return dovek_formats::protobuf::encode(req);
}

std::string encode_logs(const std::vector<exporting::LogRecord>& logs) {
  ScopeLogs sl{scope(), {}};
  for (const auto& l : logs) {
    LogRecord out;
    out.time_unix_nano = l.time_unix_ns;
    out.observed_time_unix_nano = l.observed_unix_ns;
    out.attributes = attributes(l.attributes);
    // Unlike a span, a log does not get 0x100: with trace flags 1 a span sends 0x101 and a log
    // sends 1.
    out.flags = l.context.trace_flags;
    // A log without a valid span context leaves both ids empty instead of sending zeros. The flags
    // above are copied either way.
    if (l.context.is_valid()) {
      out.trace_id = bytes(l.context.trace_id);
      out.span_id = bytes(l.context.span_id);
    }
    out.event_name = l.event_name;
    sl.log_records.push_back(std::move(out));
  }
  ExportLogsServiceRequest req;
  req.resource_logs.push_back({resource(), {std::move(sl)}});
  return dovek_formats::protobuf::encode(req);
}

}  // namespace dovek_telemetry::otlp
