#include "dovek-tools/workspace/grep/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
#include "formats/record.h"

namespace dovek_tools::grep {

namespace {
constexpr std::string_view kModes[] = {"paths", "content", "count"};
}

constexpr auto describe(dovek_formats::tag_t<GrepArgs>) {
  using namespace dovek_formats;
  using A = GrepArgs;
  return record<A>("GrepArgs", req("pattern", &A::pattern), def("path", &A::path), opt("glob", &A::glob, kSeqRequired),
                   def("mode", &A::mode), def("case_sensitive", &A::case_sensitive), def("word", &A::word),
                   def("multiline", &A::multiline), def("context", &A::context), def("limit", &A::limit));
}

dovek_formats::json::Value GrepTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "case_sensitive": {
      "default": false,
      "type": "boolean"
    },
    "context": {
      "default": 2,
      "description": "Pre/post context lines (content mode only).",
      "maximum": 20,
      "minimum": 0,
      "type": "integer"
    },
    "glob": {
      "description": "Optional include glob, e.g. '**/*.rs' (max 4 KiB).",
      "maxLength": 4096,
      "type": "string"
    },
    "limit": {
      "default": 100,
      "description": "Max output lines including context (capped at 1000); output also capped at 16 KiB.",
      "minimum": 1,
      "type": "integer"
    },
    "mode": {
      "default": "paths",
      "enum": [
        "paths",
        "content",
        "count"
      ],
      "type": "string"
    },
    "multiline": {
      "default": false,
      "type": "boolean"
    },
    "path": {
      "default": ".",
      "description": "Search root (workspace-relative, absolute, or ~/...); any OS-readable path is allowed. Max 4 KiB.",
      "maxLength": 4096,
      "type": "string"
    },
    "pattern": {
      "description": "Regex pattern (max 8 KiB).",
      "maxLength": 8192,
      "type": "string"
    },
    "word": {
      "default": false,
      "description": "Word-boundary match (-w).",
      "type": "boolean"
    }
  },
  "required": [
    "pattern"
  ],
  "type": "object"
})json");
}

}  // namespace dovek_tools::grep

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::grep::GrepMode, dovek_tools::grep::kModes)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::grep::GrepArgs);
