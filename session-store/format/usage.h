#pragma once

// The model side of a conversation in the transcript: token and cost snapshots, model switches
// and failed model streams.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"

namespace dovek_session_store::format {

// The service speed in effect for a request.
enum class Speed : uint8_t { Standard, Fast, UltraFast };

inline constexpr auto describe(dovek_formats::tag_t<Speed>) {
  return dovek_formats::enumeration<Speed>("Speed", {"standard", "fast", "ultra_fast"});
}

// "usage": a snapshot of the session's counters. The array form holds all eleven values, null
// standing for an unset one.
struct SessionUsage {
  std::optional<uint64_t> context_tokens;
  std::optional<uint64_t> last_prompt_tokens;
  std::optional<Speed> last_effective_speed;
  std::optional<uint64_t> estimated_input_tokens;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  std::optional<uint64_t> cost_micros;  // millionths of the currency unit
  uint64_t revision = 0;
  std::optional<uint64_t> auto_compact_threshold;

  friend bool operator==(const SessionUsage&, const SessionUsage&) = default;
};

// "model_changed": the model that the session uses from this record on.
struct ModelChangedItem {
  static constexpr std::string_view kVariant = "ModelChanged";
  std::string model;
  friend bool operator==(const ModelChangedItem&, const ModelChangedItem&) = default;
};

// "stream_failure": a model response stream that failed. `turn_id` is the data's own member,
// written as null when the failure belongs to no turn, apart from the line's turn.
struct StreamFailureItem {
  static constexpr std::string_view kVariant = "StreamFailure";
  std::optional<std::string> turn_id;
  std::string code;  // "provider_stream_idle", "tool_input_limit", "provider_error"; any text reads
  uint64_t elapsed_ms = 0;
  uint64_t idle_ms = 0;
  uint64_t argument_fragments = 0;
  uint64_t pending_calls = 0;
  uint64_t pending_bytes = 0;
  friend bool operator==(const StreamFailureItem&, const StreamFailureItem&) = default;
};

}  // namespace dovek_session_store::format

DOVEK_DECLARE_CODEC(dovek_session_store::format::ModelChangedItem);
DOVEK_DECLARE_CODEC(dovek_session_store::format::StreamFailureItem);

DOVEK_DECLARE_CODEC(dovek_session_store::format::SessionUsage);
