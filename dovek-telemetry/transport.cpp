/*
 * Sends an export request, turns the HTTP result into a response or a Failure, and logs when a
 * signal enters or leaves a bad state. send_bytes does the exchange and hands it to classify,
 * which keeps no state. Two atomic flags then decide what is logged: failed_ marks a failure
 * streak and warned_ a warning streak. They are changed by exchange, so of several threads meeting
 * the same change one logs it.
 */
#include "dovek-telemetry/transport.h"

#include "dovek-telemetry/otlp.h"
#include "log/log.h"

namespace dovek_telemetry::transport {

namespace {

constexpr std::string_view kTarget = "dovek_telemetry::transport";

// An empty body decodes to a message without partial_success and counts as success. Rejections are
// tested before the text: 3 rejected with "bad" is a PartialRejection, 0 rejected with "slow down"
// a CollectorWarning, and 0 with no text a success.
template <class Response>
[[nodiscard]] std::expected<ExportResponse, Failure> check_partial(ExportResponse response) {
  auto decoded = dovek_formats::protobuf::decode<Response>(response.body);
  if (!decoded) return std::unexpected(Failure(Failure::Kind::InvalidResponse));
  if (const auto& p = decoded->partial_success) {
    if (p->rejected != 0) return std::unexpected(Failure(Failure::Kind::PartialRejection));
    if (!p->error_message.empty()) return std::unexpected(Failure(Failure::Kind::CollectorWarning));
  }
  return response;
}

}  // namespace

std::string_view label(Signal s) {
  switch (s) {
    case Signal::Traces:
      return "traces";
    case Signal::Metrics:
      return "metrics";
    case Signal::Logs:
      return "logs";
  }
  return "";
}

std::string Failure::to_string() const {
  switch (kind_) {
    case Kind::Http:
      return "http_status_" + std::to_string(status_);
    case Kind::Timeout:
      return "timeout";
    case Kind::Transport:
      return "transport";
    case Kind::PartialRejection:
      return "partial_rejection";
    case Kind::CollectorWarning:
      return "collector_warning";
    case Kind::InvalidResponse:
      return "invalid_response";
  }
  return "";
}

std::expected<ExportResponse, Failure> ObservedClient::classify(
    Signal signal, std::expected<ExportResponse, dovek_http::Error> result) {
  if (!result) {
    return std::unexpected(Failure(result.error().is_timeout() ? Failure::Kind::Timeout : Failure::Kind::Transport));
  }
  // Other 2xx answers fail too: 204 becomes http_status_204.
  if (result->status != 200) return std::unexpected(Failure(Failure::Kind::Http, result->status));
  switch (signal) {
    case Signal::Traces:
      return check_partial<otlp::ExportTraceServiceResponse>(std::move(*result));
    case Signal::Metrics:
      return check_partial<otlp::ExportMetricsServiceResponse>(std::move(*result));
    case Signal::Logs:
      return check_partial<otlp::ExportLogsServiceResponse>(std::move(*result));
  }
  return std::unexpected(Failure(Failure::Kind::InvalidResponse));
}

std::expected<ExportResponse, Failure> ObservedClient::send_bytes(const dovek_http::Request& request) {
  // Starts as a default response with status 200, so each branch must overwrite it, or a failed
  // exchange would pass as delivered.
  std::expected<ExportResponse, dovek_http::Error> exchanged;
  if (auto response = client_.send(request); !response) {
    exchanged = std::unexpected(response.error());
  } else if (response->status() != 200) {
    // Failed by its status alone: the body, which may be large or never come whole, is dropped
    // unread.
    exchanged = ExportResponse{response->status(), response->headers(), {}};
  } else {
    ExportResponse r{response->status(), response->headers(), {}};
    if (auto body = response->text(); !body) exchanged = std::unexpected(body.error());
    else exchanged = ExportResponse{r.status, std::move(r.headers), std::move(*body)};
  }
  auto result = classify(signal_, std::move(exchanged));

  auto warn = [&](std::string_view fixed, std::string reason) {
    std::string message = std::string(fixed) + "; repeated diagnostics suppressed until recovery";
    dovek_log::warn(kTarget, message, {{"signal", label(signal_)}, {"reason", reason}});
  };
  auto recovered = [&] { dovek_log::info(kTarget, "telemetry export recovered", {{"signal", label(signal_)}}); };

  // The data was delivered, so a warning also ends a failure streak. After a 500 it logs the
  // warning first and then the recovery. The caller gets an empty 200 in place of the collector's
  // text.
  if (!result && result.error().kind() == Failure::Kind::CollectorWarning) {
    if (!warned_.exchange(true)) warn("telemetry collector warning (details redacted)", "collector_warning");
    if (failed_.exchange(false)) recovered();
    return ExportResponse{200, {}, {}};
  }
  if (!result) {
    // A failure ends the warning streak, so the next warning is logged again.
    warned_.exchange(false);
    // exchange gives the previous value: a 503 finds false and logs, a 204 right after it finds
    // true and stays silent although its reason differs.
    if (!failed_.exchange(true))
      warn("telemetry export failed; check collector connectivity and ingestion credentials",
           result.error().to_string());
    return result;
  }
  warned_.exchange(false);
  if (failed_.exchange(false)) recovered();
  return result;
}

std::string ObservedClient::debug() const {
  // Indexed by the enum's value, so the order must follow the declaration of Signal.
  static constexpr std::string_view kSignals[] = {"Traces", "Metrics", "Logs"};
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("ObservedClient { client: Client, signal: ") +
         std::string(kSignals[static_cast<size_t>(signal_)]) + ", failed: " + b(failed_.load()) +
         ", warned: " + b(warned_.load()) + " }";
}

}  // namespace dovek_telemetry::transport
