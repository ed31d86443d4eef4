/*
 * Gives the JSON schemas of the four memory tools and the record descriptions and codecs for the
 * search and add arguments. The tools are meant to be chained: the get and delete schemas tell the
 * model to pass paths that an earlier search returned. Both uses of a scope share one enum codec
 * and one list of names.
 */
#include "dovek-tools/memory_tools/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"

namespace dovek_tools::memory_tools {

namespace {
// The position is the enum value, so "project" is written for value 1; the schemas below repeat
// these names and must change with them.
constexpr std::string_view kScopes[] = {"global", "project"};
}

constexpr auto describe(dovek_formats::tag_t<MemorySearchArgs>) {
  using namespace dovek_formats;
  using A = MemorySearchArgs;
  // The scope is optional here but required when adding, so a search may leave it out while a new
  // memory must name one.
  return record<A>("MemorySearchArgs", req("query", &A::query), opt("scope", &A::scope, kSeqRequired),
                   def("limit", &A::limit));
}
constexpr auto describe(dovek_formats::tag_t<MemoryAddArgs>) {
  using namespace dovek_formats;
  using A = MemoryAddArgs;
  return record<A>("MemoryAddArgs", req("scope", &A::scope), req("text", &A::text));
}

dovek_formats::json::Value MemorySearchTool::parameters_schema() {
  using namespace schema;
  // The bounds on limit are inclusive, so 25 fits and 26 doesn't. The 1 KiB bound on the query is
  // given only as text, with no maxLength.
  return object(
      {
          {"limit", Object{{"type", "integer"}, {"minimum", 1}, {"maximum", 25}, {"default", 10}}},
          {"query", Object{{"type", "string"}, {"description", "Lexical query, at most 1 KiB."}}},
          {"scope", Object{{"type", "string"},
                           {"enum", strings({"global", "project"})},
                           {"description", "Optional scope filter."}}},
      },
      {"query"});
}

dovek_formats::json::Value MemoryGetTool::parameters_schema() {
  using namespace schema;
  // Lines are numbered from 1, so a start_line of 0 is outside the schema. One request may ask for
  // at most 500 lines.
  return object(
      {
          {"line_count", Object{{"type", "integer"}, {"minimum", 1}, {"maximum", 500}, {"default", 100}}},
          {"path", Object{{"type", "string"}, {"description", "Memory-relative path returned by memory_search."}}},
          {"start_line", Object{{"type", "integer"}, {"minimum", 1}, {"default", 1}}},
      },
      {"path"});
}

dovek_formats::json::Value MemoryAddTool::parameters_schema() {
  using namespace schema;
  // Scope carries no default, which makes the model choose between global and project.
  return object(
      {
          {"scope", Object{{"type", "string"}, {"enum", strings({"global", "project"})}}},
          {"text", Object{{"type", "string"}, {"description", "Exact memory text, at most 8 KiB."}}},
      },
      {"scope", "text"});
}

dovek_formats::json::Value MemoryDeleteTool::parameters_schema() {
  using namespace schema;
  // Both fields are required, so a path alone doesn't satisfy the schema; the text returned for it
  // must be given as well.
  return object(
      {
          {"exact_text", Object{{"type", "string"}, {"description", "Exact result text returned for that path."}}},
          {"path", Object{{"type", "string"},
                          {"description", "Exact memory-relative path returned by memory_search or memory_get."}}},
      },
      {"path", "exact_text"});
}

}  // namespace dovek_tools::memory_tools

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::memory_tools::MemoryScopeArg, dovek_tools::memory_tools::kScopes)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::memory_tools::MemorySearchArgs);
// Each record described above needs its own codec line, so a further described argument type needs
// one here too.
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::memory_tools::MemoryAddArgs);
