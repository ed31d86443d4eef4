/*
 * Pairs the record description that the codec uses for ListDirArgs with the JSON schema for the
 * same seven fields. The two are written out separately, so names, sort values and optional fields
 * must be kept in step by hand.
 */
#include "dovek-tools/list_dir/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"

namespace dovek_tools::list_dir {

namespace {
// Indexed by the value of ListDirSort, so reordering these names without the enum would change the
// meaning of a stored or received sort.
constexpr std::string_view kSorts[] = {"name", "mtime", "size"};
}

constexpr auto describe(dovek_formats::tag_t<ListDirArgs>) {
  using namespace dovek_formats;
  using A = ListDirArgs;
  // No field uses req, which agrees with the empty required list in the schema: an empty object is
  // a complete call.
  return record<A>("ListDirArgs", def("path", &A::path), opt("glob", &A::glob, kSeqRequired),
                   def("recursive", &A::recursive), def("hidden", &A::hidden), def("sort", &A::sort),
                   def("limit", &A::limit), def("tree", &A::tree));
}

dovek_formats::json::Value ListDirTool::parameters_schema() {
  using namespace schema;
  // The limit has a minimum but no maximum, so 6000 fits the schema even though the description
  // announces a cap of 5000.
  return object(
      {
          {"glob",
           Object{{"type", "string"}, {"maxLength", 4096}, {"description", "Optional glob filter, e.g. '**/*.rs'."}}},
          {"hidden",
           Object{{"type", "boolean"}, {"default", false}, {"description", "Include hidden files (default false)."}}},
          {"limit",
           Object{{"type", "integer"},
                  {"minimum", 1},
                  {"default", 1000},
                  {"description",
                   "Max entries (capped at 5000), selected after sorting the scanned population; output also capped "
                   "at 16 KiB."}}},
          {"path",
           Object{{"type", "string"},
                  {"maxLength", 4096},
                  {"default", "."},
                  {"description",
                   "Directory (workspace-relative, absolute, or ~/...); any OS-readable directory is allowed."}}},
          {"recursive", Object{{"type", "boolean"}, {"default", false}}},
          {"sort", Object{{"type", "string"}, {"enum", strings({"name", "mtime", "size"})}, {"default", "name"}}},
          {"tree",
           Object{{"type", "boolean"}, {"default", false}, {"description", "Render an ASCII tree instead of JSON."}}},
      },
      {});
}

}  // namespace dovek_tools::list_dir

// Placed at global scope because the macro defines members of a template from another namespace.
DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::list_dir::ListDirSort, dovek_tools::list_dir::kSorts)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::list_dir::ListDirArgs);
