/*
 * Describes the JSON fields of a streamed chat chunk, from ChatChunk down to the function fragment
 * of a tool call, and reads a parsed document into a chunk the caller keeps. The codec macros at
 * the end connect these descriptions to the readers, so a field missing here is skipped as an
 * unknown key.
 */
#include "dovek-core/gateway/wire.h"

#include "dovek-core/gateway/speed_codec.h"
#include "formats/record.h"

namespace dovek_core::gateway::wire {

using namespace dovek_formats;

constexpr auto describe(tag_t<ToolCallFunctionWire>) {
  using T = ToolCallFunctionWire;
  return record<T>("ToolCallFunctionWire", opt("name", &T::name), opt("arguments", &T::arguments));
}

constexpr auto describe(tag_t<ToolCallChunkWire>) {
  using T = ToolCallChunkWire;
  // Only index is required: it is what ties a fragment to its call, so a fragment may leave out
  // the rest.
  return record<T>("ToolCallChunkWire", req("index", &T::index), opt("id", &T::id), opt("type", &T::type),
                   opt("function", &T::function));
}

constexpr auto describe(tag_t<Delta>) {
  using T = Delta;
  // Every field is optional, so an empty object is a valid delta.
  return record<T>("Delta", opt("role", &T::role), opt("content", &T::content), opt("tool_calls", &T::tool_calls),
                   opt("reasoning_content", &T::reasoning_content), opt("reasoning_meta", &T::reasoning_meta));
}

constexpr auto describe(tag_t<ChunkChoice>) {
  using T = ChunkChoice;
  return record<T>("ChunkChoice", req("delta", &T::delta), opt("finish_reason", &T::finish_reason));
}

constexpr auto describe(tag_t<UsageWire>) {
  using T = UsageWire;
  // A missing token count reads as 0, while a missing cache count or cost stays empty and so
  // differs from a reported 0.
  return record<T>("UsageWire", def("prompt_tokens", &T::prompt_tokens),
                   def("completion_tokens", &T::completion_tokens), def("total_tokens", &T::total_tokens),
                   opt("cache_creation_input_tokens", &T::cache_creation_input_tokens),
                   opt("cache_read_input_tokens", &T::cache_read_input_tokens), opt("cost_micros", &T::cost_micros));
}

constexpr auto describe(tag_t<ChatChunk>) {
  using T = ChatChunk;
  // The choices key must be present even in a chunk that only brings usage; its array may be
  // empty.
  return record<T>("ChatChunk", opt("id", &T::id), opt("model", &T::model),
                   opt<SpeedCodec>("serving_mode", &T::serving_mode), req("choices", &T::choices),
                   opt("usage", &T::usage));
}

bool read_chunk_into(const json::Doc& doc, ChatChunk& chunk) {
  // The call gives back an error when it fails and nothing on success, hence the negation.
  return !from_doc_into(doc, Mode::Value, chunk).has_value();
}

}  // namespace dovek_core::gateway::wire

DOVEK_DEFINE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::ToolCallFunctionWire);
DOVEK_DEFINE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::ToolCallChunkWire);
DOVEK_DEFINE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::Delta);
DOVEK_DEFINE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::ChunkChoice);
DOVEK_DEFINE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::UsageWire);
DOVEK_DEFINE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::ChatChunk);
