#include "dovek-tools/workspace/list_dir/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
#include "formats/record.h"

namespace dovek_tools::list_dir {

namespace {
constexpr std::string_view kSorts[] = {"name", "mtime", "size"};
}

constexpr auto describe(dovek_formats::tag_t<ListDirArgs>) {
  using namespace dovek_formats;
  using A = ListDirArgs;
  return record<A>("ListDirArgs", def("path", &A::path), opt("glob", &A::glob, kSeqRequired),
                   def("recursive", &A::recursive), def("hidden", &A::hidden), def("sort", &A::sort),
                   def("limit", &A::limit), def("tree", &A::tree));
}

dovek_formats::json::Value ListDirTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "glob": {
      "description": "Optional glob filter, e.g. '**/*.rs'.",
      "maxLength": 4096,
      "type": "string"
    },
    "hidden": {
      "default": false,
      "description": "Include hidden files (default false).",
      "type": "boolean"
    },
    "limit": {
      "default": 1000,
      "description": "Max entries (capped at 5000), selected after sorting the scanned population; output also capped at 16 KiB.",
      "minimum": 1,
      "type": "integer"
    },
    "path": {
      "default": ".",
      "description": "Directory (workspace-relative, absolute, or ~/...); any OS-readable directory is allowed.",
      "maxLength": 4096,
      "type": "string"
    },
    "recursive": {
      "default": false,
      "type": "boolean"
    },
    "sort": {
      "default": "name",
      "enum": [
        "name",
        "mtime",
        "size"
      ],
      "type": "string"
    },
    "tree": {
      "default": false,
      "description": "Render an ASCII tree instead of JSON.",
      "type": "boolean"
    }
  },
  "type": "object"
})json");
}

}  // namespace dovek_tools::list_dir

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::list_dir::ListDirSort, dovek_tools::list_dir::kSorts)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::list_dir::ListDirArgs);
