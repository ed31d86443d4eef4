#include "dovek-tools/service/memory_tools/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::memory_tools {

namespace {
constexpr std::string_view kScopes[] = {"global", "project"};
}

constexpr auto describe(dovek_formats::tag_t<MemorySearchArgs>) {
  using namespace dovek_formats;
  using A = MemorySearchArgs;
  return record<A>(
      "MemorySearchArgs", req("query", &A::query).with({.description = "Lexical query, at most 1 KiB."}),
      opt("scope", &A::scope, kSeqRequired).with({.description = "Optional scope filter.", .one_of = kScopes}),
      def("limit", &A::limit).with({.minimum = 1, .maximum = 25}));
}
constexpr auto describe(dovek_formats::tag_t<MemoryAddArgs>) {
  using namespace dovek_formats;
  using A = MemoryAddArgs;
  return record<A>("MemoryAddArgs", req("scope", &A::scope).with({.one_of = kScopes}),
                   req("text", &A::text).with({.description = "Exact memory text, at most 8 KiB."}));
}

dovek_formats::json::Value MemorySearchTool::parameters_schema() {
  return dovek_formats::json_schema<MemorySearchArgs>();
}

dovek_formats::json::Value MemoryGetTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "line_count": {
      "default": 100,
      "maximum": 500,
      "minimum": 1,
      "type": "integer"
    },
    "path": {
      "description": "Memory-relative path returned by memory_search.",
      "type": "string"
    },
    "start_line": {
      "default": 1,
      "minimum": 1,
      "type": "integer"
    }
  },
  "required": [
    "path"
  ],
  "type": "object"
})json");
}

dovek_formats::json::Value MemoryAddTool::parameters_schema() { return dovek_formats::json_schema<MemoryAddArgs>(); }

dovek_formats::json::Value MemoryDeleteTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "exact_text": {
      "description": "Exact result text returned for that path.",
      "type": "string"
    },
    "path": {
      "description": "Exact memory-relative path returned by memory_search or memory_get.",
      "type": "string"
    }
  },
  "required": [
    "path",
    "exact_text"
  ],
  "type": "object"
})json");
}

}  // namespace dovek_tools::memory_tools

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::memory_tools::MemoryScopeArg, dovek_tools::memory_tools::kScopes)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::memory_tools::MemorySearchArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::memory_tools::MemoryAddArgs);
