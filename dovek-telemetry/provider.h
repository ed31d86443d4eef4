#pragma once

// Telemetry export set-up: the collector URL check, start and shutdown of the export pipelines.

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dovek_config {
struct TelemetryConfig;
}
namespace dovek_async {
template <class T>
class Queue;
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
[[nodiscard]] std::expected<std::string, Error> validate_endpoint(std::string_view endpoint, bool allow_insecure_http);

// What the end of the export thread needs: its work queue, which it waits on until that is
// finished, and its one report, true when its providers shut down cleanly. A thread that ends
// without reporting leaves the report broken.
struct ShutdownHandle {
  std::shared_ptr<dovek_async::Queue<std::monostate>> requests;  // null once released
  std::future<bool> stopped;
};

// Finishes the work queue, then waits for the report until 3 seconds after the start: success
// only when it came in time and said true. The export thread is never waited for beyond that.
[[nodiscard]] std::expected<void, Error> shutdown(ShutdownHandle handle);

// The running export pipelines; shut down once the command has run.
class TelemetryHandle {
 public:
  // Waits at most 3 seconds for the pipelines to flush and stop.
  [[nodiscard]] std::expected<void, Error> shutdown() &&;

  struct State;
  explicit TelemetryHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// None when telemetry is not enabled. Starts the export thread "dovek-telemetry", which owns the
// OTLP/HTTP pipelines, and makes their instruments the process-wide ones. Does no network I/O.
[[nodiscard]] std::expected<std::optional<TelemetryHandle>, Error> init(const dovek_config::TelemetryConfig& config);

}  // namespace dovek_telemetry::provider
