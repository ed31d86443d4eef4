#pragma once

// Telemetry handles of one model request (a child of the task's turn) and of each HTTP attempt of
// it (a child of the task's REQUEST), and the trace header of gateway requests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "dovek-telemetry/trace.h"
#include "dovek-telemetry/turn.h"

namespace dovek_http {
struct Request;
}

namespace dovek_telemetry::model {

using turn::Outcome;

enum class Provider : uint8_t { Velmora, Ollama };
enum class ErrorKind : uint8_t { None, Auth, RateLimit, Server, Http, Transport, Timeout, Stream, InputLimit };
std::string_view label(Provider p);
std::string_view label(ErrorKind e);

struct TokenUsage {
  uint64_t input = 0;
  uint64_t output = 0;
  std::optional<uint64_t> cache_read;
  std::optional<uint64_t> cache_creation;
};

class ModelRequest {
 public:
  // None while telemetry is off or outside a turn's scope.
  static std::optional<ModelRequest> start(Provider provider);

  ModelRequest(ModelRequest&&) noexcept;
  ModelRequest& operator=(ModelRequest&&) noexcept;
  // Unfinished: finishes as interrupted with no error kind.
  ~ModelRequest();

  // Filled in by the owner as the stream proceeds: seconds from the start to the first output and
  // to the first text, and the reported usage.
  std::optional<double> first_output;
  std::optional<double> first_text;
  std::optional<TokenUsage> usage;

  Provider provider() const;
  const SpanContext& span_context() const;

  struct Impl;

 private:
  friend void record_token_usage(ModelRequest request, Outcome outcome, ErrorKind error);
  explicit ModelRequest(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Records the request's count, duration, first-output times and token counts and ends its span.
void record_token_usage(ModelRequest request, Outcome outcome, ErrorKind error);

namespace attempt {

class ModelAttempt {
 public:
  // None while telemetry is off or outside a request's scope.
  static std::optional<ModelAttempt> start(bool retry);

  // Adds "traceparent" for a present attempt to the maker's gateway (never "tracestate");
  // headers of the same name are replaced.
  static dovek_http::Request inject_gateway_context(const std::optional<ModelAttempt>& attempt,
                                                    dovek_http::Request request);
  // Finishes with the outcome, error kind and status class that the status gives.
  void response(uint16_t status) &&;
  // Finishes without a response, e.g. ("cancelled", none, "none") or ("failed", timeout, "none").
  void attempt_attributes(Outcome outcome, ErrorKind error, std::string_view status_class) &&;

  ModelAttempt(ModelAttempt&&) noexcept;
  ModelAttempt& operator=(ModelAttempt&&) noexcept;
  // Unfinished: finishes as interrupted, no error kind, status class "none".
  ~ModelAttempt();

  const SpanContext& span_context() const;

  struct Impl;

 private:
  explicit ModelAttempt(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The outcome, error kind and status class of a gateway answer with this status.
struct StatusClassification {
  Outcome outcome;
  ErrorKind error;
  std::string_view status_class;
};
StatusClassification classify_status(uint16_t status);

}  // namespace attempt
}  // namespace dovek_telemetry::model
