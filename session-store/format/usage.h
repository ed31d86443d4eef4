#pragma once

// The model side of a conversation in the transcript: token and cost snapshots, model switches
// and failed model streams.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/record.h"
#include "session-store/format/inline_item.h"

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

inline constexpr auto describe(dovek_formats::tag_t<SessionUsage>) {
  using namespace dovek_formats;
  using U = SessionUsage;
  return record<U>("SessionUsage", opt("context_tokens", &U::context_tokens, kWriteNull | kSeqRequired),
                   opt("last_prompt_tokens", &U::last_prompt_tokens, kSeqRequired),
                   opt("last_effective_speed", &U::last_effective_speed, kSeqRequired),
                   opt("estimated_input_tokens", &U::estimated_input_tokens, kSeqRequired),
                   req("input_tokens", &U::input_tokens), req("output_tokens", &U::output_tokens),
                   req("cache_read_tokens", &U::cache_read_tokens), req("cache_write_tokens", &U::cache_write_tokens),
                   opt("cost_micros", &U::cost_micros, kWriteNull | kSeqRequired), req("revision", &U::revision),
                   opt("auto_compact_threshold", &U::auto_compact_threshold, kWriteNull | kSeqRequired));
}

// "model_changed": the model that the session uses from this record on.
struct ModelChangedItem {
  static constexpr std::string_view kVariant = "ModelChanged";
  std::string model;
  friend bool operator==(const ModelChangedItem&, const ModelChangedItem&) = default;
};
inline constexpr auto describe(dovek_formats::tag_t<ModelChangedItem>) {
  return dovek_formats::record<ModelChangedItem>("ModelChangedItem",
                                                 dovek_formats::req("model", &ModelChangedItem::model));
}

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
inline constexpr auto describe(dovek_formats::tag_t<StreamFailureItem>) {
  using namespace dovek_formats;
  using S = StreamFailureItem;
  return record<S>(
      "StreamFailureItem", opt("turn_id", &S::turn_id, kWriteNull), req("code", &S::code),
      req("elapsed_ms", &S::elapsed_ms), req("idle_ms", &S::idle_ms), req("argument_fragments", &S::argument_fragments),
      req<UsizeCodec>("pending_calls", &S::pending_calls), req<UsizeCodec>("pending_bytes", &S::pending_bytes));
}

}  // namespace dovek_session_store::format

template <>
struct dovek_formats::Codec<dovek_session_store::format::ModelChangedItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::format::ModelChangedItem> {};
template <>
struct dovek_formats::Codec<dovek_session_store::format::StreamFailureItem>
    : dovek_session_store::format::InlineItemCodec<dovek_session_store::format::StreamFailureItem> {};
