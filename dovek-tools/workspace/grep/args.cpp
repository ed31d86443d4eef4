/*
 * Ties GrepArgs to its JSON form: describe() lists the fields with their texts and bounds, the
 * parameter schema is generated for the same record, and the codecs are defined at the end,
 * outside the namespace.
 */
#include "dovek-tools/workspace/grep/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/path_policy.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::grep {

namespace {
// The names follow the order of GrepMode's enumerators, so index 1, "content", is
// GrepMode::Content; a new mode goes in both at the same place.
constexpr std::string_view kModes[] = {"paths", "content", "count"};
}

constexpr auto describe(dovek_formats::tag_t<GrepArgs>) {
  using namespace dovek_formats;
  using A = GrepArgs;
  // run() checks the sizes, the context and the smallest limit again, so a GrepArgs built in code
  // meets the same bounds. No maximum is set for limit: 5000 passes here, and run() lowers it to
  // kLineCap.
  return record<A>(
      "GrepArgs",
      req("pattern", &A::pattern).with({.description = "Regex pattern (max 8 KiB).", .max_length = kMaxPatternBytes}),
      def("path", &A::path)
          .with({.description = "Search root (workspace-relative, absolute, or ~/...); any OS-readable path is "
                                "allowed. Max 4 KiB.",
                 .max_length = path_policy::kMaxPathBytes}),
      opt("glob", &A::glob, kSeqRequired)
          .with({.description = "Optional include glob, e.g. '**/*.rs' (max 4 KiB).",
                 .max_length = path_policy::kMaxPathBytes}),
      def("mode", &A::mode).with({.one_of = kModes}), def("case_sensitive", &A::case_sensitive),
      def("word", &A::word).with({.description = "Word-boundary match (-w)."}), def("multiline", &A::multiline),
      def("context", &A::context)
          .with({.description = "Pre/post context lines (content mode only).", .minimum = 0, .maximum = kMaxContext}),
      def("limit", &A::limit)
          .with({.description = "Max output lines including context (capped at 1000); output also capped at 16 KiB.",
                 .minimum = kMinLimit}));
}

dovek_formats::json::Value GrepTool::parameters_schema() { return dovek_formats::json_schema<GrepArgs>(); }

}  // namespace dovek_tools::grep

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::grep::GrepMode, dovek_tools::grep::kModes)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::grep::GrepArgs);
