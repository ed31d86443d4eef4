#pragma once

// One measurement per model request: times to the first output and text, and the token counts
// of its last usage event. Finished records go to the telemetry recorder.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-core/error.h"
#include "dovek-core/gateway/chat.h"

namespace dovek_core::session::model_telemetry {

struct Record {
  std::string provider;  // "velmora" or "ollama"
  std::chrono::steady_clock::time_point started;
  std::optional<double> time_to_first_output = std::nullopt;
  std::optional<double> time_to_first_text = std::nullopt;
  std::optional<uint64_t> cache_read_tokens = std::nullopt;
  std::optional<uint64_t> cache_creation_tokens = std::nullopt;
  std::optional<uint64_t> input_tokens = std::nullopt;
  std::optional<uint64_t> output_tokens = std::nullopt;
};

// What the exporter receives.
struct Finished {
  Record record;
  std::string outcome;     // "success", "cancelled" or "failed"
  std::string error_kind;  // "none", "auth", "rate_limit", ...
};

void observe(std::optional<Record>& record, const dovek_core::gateway::chat::ChatChunkEvent& event,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void finish(std::optional<Record>& record, const DovekError* error, bool cancelled);

// The error kind of a failed request.
std::string_view error_kind(const DovekError& error);

// The in-memory recorder that stands in for the exporter: finished records, oldest first.
std::vector<Finished> take_recorded();

}  // namespace dovek_core::session::model_telemetry
