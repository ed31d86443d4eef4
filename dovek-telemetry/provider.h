#pragma once

// Telemetry export set-up: the collector URL check, start and shutdown of the export pipelines.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_config {
struct TelemetryConfig;
}

namespace dovek_telemetry::provider {

class Error {
 public:
  enum class Kind : uint8_t { InvalidEndpoint, ExporterInit, AlreadyInitialized, ShutdownTimeout };
  explicit Error(Kind k) : kind_(k) {}
  Kind kind() const { return kind_; }
  std::string_view to_string() const;
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
};

// The collector base URL: https, or http to a loopback host (any host with
// `allow_insecure_http`), without credentials, query or fragment, trailing "/" removed.
std::expected<std::string, Error> validate_endpoint(std::string_view endpoint, bool allow_insecure_http);

// The running export pipelines; shut down once the command has run.
class TelemetryHandle {
 public:
  // Waits at most 3 seconds for the pipelines to flush and stop.
  std::expected<void, Error> shutdown() &&;

 private:
  TelemetryHandle() = default;
};

// None when telemetry is not enabled. The OTLP exporter is not part of the program yet, so a
// valid collector URL gives ExporterInit and the run goes on without telemetry.
std::expected<std::optional<TelemetryHandle>, Error> init(const dovek_config::TelemetryConfig& config);

}  // namespace dovek_telemetry::provider
