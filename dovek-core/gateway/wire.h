#pragma once

// The streamed chat chunks of the model gateway's chat completions. Each event's data is parsed
// into a JSON value first (a repeated key keeps its last value) and then read as a `ChatChunk`:
//   dovek_formats::from_value<ChatChunk>(value)
// Unknown keys are skipped at every level; strings are kept exactly as received.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/model_options.h"
#include "formats/codec_fwd.h"
#include "session-store/records/content.h"

namespace dovek_formats::json {
class Doc;
}  // namespace dovek_formats::json

namespace dovek_core::gateway::wire {

struct ToolCallFunctionWire {
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // a fragment of JSON text, never parsed here

  friend bool operator==(const ToolCallFunctionWire&, const ToolCallFunctionWire&) = default;
};

// A fragment of one tool call; fragments of one call share `index`.
struct ToolCallChunkWire {
  uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<ToolCallFunctionWire> function;

  friend bool operator==(const ToolCallChunkWire&, const ToolCallChunkWire&) = default;
};

struct Delta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCallChunkWire>> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<dovek_session_store::content::ReasoningMeta> reasoning_meta;

  friend bool operator==(const Delta&, const Delta&) = default;
};

struct ChunkChoice {
  Delta delta;
  std::optional<std::string> finish_reason;

  friend bool operator==(const ChunkChoice&, const ChunkChoice&) = default;
};

struct UsageWire {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<uint64_t> cache_creation_input_tokens;
  std::optional<uint64_t> cache_read_input_tokens;
  std::optional<uint64_t> cost_micros;  // millionths of the gateway's accounting unit

  friend bool operator==(const UsageWire&, const UsageWire&) = default;
};

struct ChatChunk {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<dovek_config::model_options::Speed> serving_mode;
  std::vector<ChunkChoice> choices;
  std::optional<UsageWire> usage;

  friend bool operator==(const ChatChunk&, const ChatChunk&) = default;
};

// Reads a parsed text as a chunk (Mode::Value) into one kept from the last read, whose choices
// keep their room; false when the text does not read as a chunk.
bool read_chunk_into(const dovek_formats::json::Doc& doc, ChatChunk& chunk);

}  // namespace dovek_core::gateway::wire

DOVEK_DECLARE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::ToolCallFunctionWire);
DOVEK_DECLARE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::ToolCallChunkWire);
DOVEK_DECLARE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::Delta);
DOVEK_DECLARE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::ChunkChoice);
DOVEK_DECLARE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::UsageWire);
DOVEK_DECLARE_FRESH_RECORD_CODEC(dovek_core::gateway::wire::ChatChunk);
