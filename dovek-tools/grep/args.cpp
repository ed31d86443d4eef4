/*
 * Describes the grep arguments twice, as a record for the codec that reads and writes GrepArgs and
 * as the JSON schema that documents the same fields. Neither is derived from the other, so a field
 * added, renamed or given another default has to be changed in both.
 */
#include "dovek-tools/grep/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"

namespace dovek_tools::grep {

namespace {
// Order must follow the enumerators of GrepMode, since the codec uses the enum value as an index:
// value 1 is written as "content".
constexpr std::string_view kModes[] = {"paths", "content", "count"};
}

constexpr auto describe(dovek_formats::tag_t<GrepArgs>) {
  using namespace dovek_formats;
  using A = GrepArgs;
  // Only the pattern is declared with req, matching the schema's required list.
  return record<A>("GrepArgs", req("pattern", &A::pattern), def("path", &A::path), opt("glob", &A::glob, kSeqRequired),
                   def("mode", &A::mode), def("case_sensitive", &A::case_sensitive), def("word", &A::word),
                   def("multiline", &A::multiline), def("context", &A::context), def("limit", &A::limit));
}

dovek_formats::json::Value GrepTool::parameters_schema() {
  using namespace schema;
  // Limits are stated in two ways. A context of 21 breaks the schema's maximum, while a limit of
  // 5000 satisfies it, because the cap of 1000 appears only in the description.
  return object(
      {
          {"case_sensitive", Object{{"type", "boolean"}, {"default", false}}},
          {"context", Object{{"type", "integer"},
                             {"minimum", 0},
                             {"maximum", 20},
                             {"default", 2},
                             {"description", "Pre/post context lines (content mode only)."}}},
          {"glob", Object{{"type", "string"},
                          {"maxLength", 4096},
                          {"description", "Optional include glob, e.g. '**/*.rs' (max 4 KiB)."}}},
          {"limit", Object{{"type", "integer"},
                           {"minimum", 1},
                           {"default", 100},
                           {"description",
                            "Max output lines including context (capped at 1000); output also capped at 16 KiB."}}},
          {"mode", Object{{"type", "string"}, {"enum", strings({"paths", "content", "count"})}, {"default", "paths"}}},
          {"multiline", Object{{"type", "boolean"}, {"default", false}}},
          {"path",
           Object{{"type", "string"},
                  {"maxLength", 4096},
                  {"default", "."},
                  {"description",
                   "Search root (workspace-relative, absolute, or ~/...); any OS-readable path is allowed. Max 4 "
                   "KiB."}}},
          {"pattern", Object{{"type", "string"}, {"maxLength", 8192}, {"description", "Regex pattern (max 8 KiB)."}}},
          {"word", Object{{"type", "boolean"}, {"default", false}, {"description", "Word-boundary match (-w)."}}},
      },
      {"pattern"});
}

}  // namespace dovek_tools::grep

// Stands outside the tool's namespace because it defines members of a dovek_formats template,
// which must be done from an enclosing namespace. The mode names are still reachable, as their
// unnamed namespace belongs to this source file.
DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::grep::GrepMode, dovek_tools::grep::kModes)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::grep::GrepArgs);
