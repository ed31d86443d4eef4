/*
 * Describes the listing's arguments in one record, which carries the field names, limits and help
 * texts for the JSON schema and the codec.
 */
#include "dovek-tools/workspace/list_dir/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/path_policy.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::list_dir {

namespace {
// Used for both the schema's one_of and the enum codec, so a spelling changed here changes in
// both.
constexpr std::string_view kSorts[] = {"name", "mtime", "size"};
}

// Must stay in the namespace of ListDirArgs, where argument-dependent lookup can find it through
// the tag's type.
constexpr auto describe(dovek_formats::tag_t<ListDirArgs>) {
  using namespace dovek_formats;
  using A = ListDirArgs;
  // For limit the record sets a minimum only; the 5000 cap is just description text here, so 9000
  // breaks no bound in this record.
  return record<A>(
      "ListDirArgs",
      def("path", &A::path)
          .with({.description = "Directory (workspace-relative, absolute, or ~/...); any OS-readable directory is "
                                "allowed.",
                 .max_length = path_policy::kMaxPathBytes}),
      opt("glob", &A::glob, kSeqRequired)
          .with({.description = "Optional glob filter, e.g. '**/*.rs'.", .max_length = path_policy::kMaxPathBytes}),
      def("recursive", &A::recursive),
      def("hidden", &A::hidden).with({.description = "Include hidden files (default false)."}),
      def("sort", &A::sort).with({.one_of = kSorts}),
      def("limit", &A::limit)
          .with({.description = "Max entries (capped at 5000), selected after sorting the scanned population; output "
                                "also capped at 16 KiB.",
                 .minimum = kMinLimit}),
      def("tree", &A::tree).with({.description = "Render an ASCII tree instead of JSON."}));
}

dovek_formats::json::Value ListDirTool::parameters_schema() { return dovek_formats::json_schema<ListDirArgs>(); }

}  // namespace dovek_tools::list_dir

// Stands outside the namespace, hence the full names; kSorts is still reachable from its unnamed
// namespace within this file.
DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::list_dir::ListDirSort, dovek_tools::list_dir::kSorts)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::list_dir::ListDirArgs);
