#pragma once

// The observing client of the OTLP exporters: sends each export request unchanged, classifies the
// answer (reading the collector's partial-success report), counts a mere collector warning as
// delivered, and logs one diagnostic per failure streak and signal without the collector's text.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/client.h"

namespace dovek_telemetry::transport {

enum class Signal : uint8_t { Traces, Metrics, Logs };
// "traces", "metrics", "logs"
std::string_view label(Signal s);

class Failure {
 public:
  enum class Kind : uint16_t { Http, Timeout, Transport, PartialRejection, CollectorWarning, InvalidResponse };
  explicit Failure(Kind kind, uint16_t status = 0) : kind_(kind), status_(status) {}
  Kind kind() const { return kind_; }
  uint16_t status() const { return status_; }
  // "http_status_503", "timeout", "transport", "partial_rejection", "collector_warning",
  // "invalid_response"
  std::string to_string() const;
  friend bool operator==(const Failure&, const Failure&) = default;

 private:
  Kind kind_;
  uint16_t status_;
};

struct ExportResponse {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class ObservedClient {
 public:
  ObservedClient(dovek_http::Client client, Signal signal) : client_(std::move(client)), signal_(signal) {}

  // One exchange; blocks up to the client's timeouts.
  [[nodiscard]] std::expected<ExportResponse, Failure> send_bytes(const dovek_http::Request& request);

  // The classification of one exchange (without the flags and diagnostics).
  [[nodiscard]] static std::expected<ExportResponse, Failure> classify(
      Signal signal, std::expected<ExportResponse, dovek_http::Error> result);
  // "ObservedClient { client: .., signal: Traces, failed: false, warned: false }"
  std::string debug() const;

 private:
  dovek_http::Client client_;
  Signal signal_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> warned_{false};
};

}  // namespace dovek_telemetry::transport
