/*
 * Binds the argument structs of the memory tools to their JSON form. Each describe() overload,
 * chosen by its tag type, lists the fields of one struct with their bounds and descriptions. From
 * that one record json_schema derives what parameters_schema() returns, and the codec macros at
 * the end build the reader, so a field changed in describe() changes both together.
 */
#include "dovek-tools/service/memory_tools/args.h"

#include "dovek-tools/codec_support.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::memory_tools {

namespace {
// The order follows MemoryScopeArg, Global then Project. The schemas and the enum codec both use
// this array, so the names offered are the names read.
constexpr std::string_view kScopes[] = {"global", "project"};
}

constexpr auto describe(dovek_formats::tag_t<MemorySearchArgs>) {
  using namespace dovek_formats;
  using A = MemorySearchArgs;
  // The 1 KiB in the description is only text for the model; no length bound is set on the query
  // here. The limit, by contrast, carries its range of 1 to 25 as schema keywords.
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

constexpr auto describe(dovek_formats::tag_t<MemoryGetArgs>) {
  using namespace dovek_formats;
  using A = MemoryGetArgs;
  // A def field may be left out: its default comes from the member initializer in the struct, so
  // line_count shows 100 in the schema without being repeated here.
  return record<A>("MemoryGetArgs",
                   req("path", &A::path).with({.description = "Memory-relative path returned by memory_search."}),
                   def("start_line", &A::start_line).with({.minimum = 1}),
                   def("line_count", &A::line_count).with({.minimum = 1, .maximum = 500}));
}
constexpr auto describe(dovek_formats::tag_t<MemoryDeleteArgs>) {
  using namespace dovek_formats;
  using A = MemoryDeleteArgs;
  return record<A>(
      "MemoryDeleteArgs",
      req("path", &A::path)
          .with({.description = "Exact memory-relative path returned by memory_search or memory_get."}),
      req("exact_text", &A::exact_text).with({.description = "Exact result text returned for that path."}));
}

dovek_formats::json::Value MemorySearchTool::parameters_schema() {
  return dovek_formats::json_schema<MemorySearchArgs>();
}

dovek_formats::json::Value MemoryGetTool::parameters_schema() { return dovek_formats::json_schema<MemoryGetArgs>(); }

dovek_formats::json::Value MemoryAddTool::parameters_schema() { return dovek_formats::json_schema<MemoryAddArgs>(); }

dovek_formats::json::Value MemoryDeleteTool::parameters_schema() {
  return dovek_formats::json_schema<MemoryDeleteArgs>();
}

}  // namespace dovek_tools::memory_tools

// The macros stand outside the namespace, hence the fully qualified names.
DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::memory_tools::MemoryScopeArg, dovek_tools::memory_tools::kScopes)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::memory_tools::MemorySearchArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::memory_tools::MemoryAddArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::memory_tools::MemoryGetArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::memory_tools::MemoryDeleteArgs);
