#pragma once

// The telemetry of one model request of the stream loop: started before the open, fed the times
// to the first output and text and the token counts as events arrive, finished with the outcome.
// Absent while telemetry is off or outside a turn.

#include <chrono>
#include <optional>
#include <string_view>

#include "dovek-core/error.h"
#include "dovek-core/gateway/chat.h"
#include "dovek-telemetry/context.h"
#include "dovek-telemetry/model.h"

namespace dovek_core::session::model_telemetry {

struct Record {
  dovek_telemetry::model::ModelRequest request;
  std::chrono::steady_clock::time_point started;
};

std::optional<Record> start(bool ollama, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The request's identity and provider, to install as the open's telemetry context.
std::optional<dovek_telemetry::context::Request> request_context(const std::optional<Record>& record);

// `now` defaults to the clock, read only for the first output and text: not for every chunk.
void observe(std::optional<Record>& record, const dovek_core::gateway::chat::ChatChunkEvent& event,
             std::optional<std::chrono::steady_clock::time_point> now = std::nullopt);
// Ends the request: "cancelled" when the turn is cancelled, else "failed" with an error, else
// "success". Nothing without a record; the record is gone afterwards.
void finish(std::optional<Record>& record, const DovekError* error, bool cancelled);

// The error kind of a failed request: "timeout", "input_limit", "stream", "auth", "http",
// "rate_limit", "server", "transport", or "other".
std::string_view error_kind(const DovekError& error);
// The same as the telemetry records it; "other" has no label there and counts as "stream".
dovek_telemetry::model::ErrorKind telemetry_error_kind(const DovekError& error);

}  // namespace dovek_core::session::model_telemetry
