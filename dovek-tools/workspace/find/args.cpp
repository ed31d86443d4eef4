/*
 * Describes find's arguments once, as a record that drives both the JSON schema shown to the model
 * and the codec that reads its input. It also words the note that tells the model why a scan's
 * results are partial.
 */
#include "dovek-tools/workspace/find/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/path_policy.h"
#include "formats/json_schema.h"
#include "formats/record.h"
#include "text/text.h"

namespace dovek_tools::find {

namespace {
// Listed in the order of the FindKind enumerators. The schema and the codec share this array, so a
// name changed here changes in both.
constexpr std::string_view kKinds[] = {"file", "dir", "any"};
constexpr std::string_view kOutputs[] = {"paths", "json"};
}  // namespace

constexpr auto describe(dovek_formats::tag_t<FindArgs>) {
  using namespace dovek_formats;
  using A = FindArgs;
  // The order of the fields matters: input may also be a JSON array, read by position, as in
  // ["src", null, "*.rs"], where the third element is the glob.
  return record<A>(
      "FindArgs",
      def("path", &A::path)
          .with({.description = "Search root (workspace-relative, absolute, or ~/...); any OS-readable directory is "
                                "allowed.",
                 .max_length = path_policy::kMaxPathBytes}),
      opt("pattern", &A::pattern, kSeqRequired)
          .with({.description = "Optional fuzzy path/name query.", .max_length = 4096}),
      opt("glob", &A::glob, kSeqRequired)
          .with({.description = "Optional include glob relative to the search root, e.g. '**/*.rs'.",
                 .max_length = 4096}),
      def("kind", &A::kind).with({.one_of = kKinds}),
      def("hidden", &A::hidden).with({.description = "Include hidden files and directories."}),
      def("respect_gitignore", &A::respect_gitignore)
          .with({.description = "Honor .gitignore/.ignore/global ignore rules."}),
      def("limit", &A::limit)
          .with({.description = "Max returned matches (capped at 1000); output also capped at 16 KiB. Scans at most "
                                "100,000 entries.",
                 .minimum = kMinLimit}),
      def("output", &A::output).with({.one_of = kOutputs}));
}

dovek_formats::json::Value FindTool::parameters_schema() { return dovek_formats::json_schema<FindArgs>(); }

std::optional<std::string> incomplete_scan_note(const ScanStats& stats, std::string_view noun) {
  // Omitted results alone do not make a scan incomplete: everything was covered, but not
  // everything was returned.
  bool incomplete = stats.cancelled || stats.limit_reached || stats.error_count != 0;
  if (!incomplete && !stats.omitted) return std::nullopt;
  std::string note;
  if (incomplete) {
    note = "search incomplete; results cover only successfully scanned entries";
    if (stats.cancelled) note += "; cancelled by user";
    if (stats.limit_reached) note += "; scan limit of " + std::to_string(kScanLimit) + " entries reached";
    if (stats.error_count != 0) {
      // Escaping keeps quotes and line breaks in the error from breaking up the note; a newline
      // becomes the two characters \n.
      note += "; " + std::to_string(stats.error_count) +
              " traversal/metadata/path errors; first: " + dovek_text::escape_json_string_contents(stats.first_error);
    }
    if (stats.omitted) note += "; more " + std::string(noun) + " omitted";
  } else {
    // With noun "entries" and only `omitted` set, the note starts "+more entries omitted".
    note = "+more " + std::string(noun) + " omitted";
  }
  // Both branches share this ending, so it must read on from either one.
  note += "; narrow path/glob and retry (check inaccessible paths/ignore rules). Omitted entries are not saved.";
  return note;
}

}  // namespace dovek_tools::find

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::find::FindKind, dovek_tools::find::kKinds)
DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::find::FindOutput, dovek_tools::find::kOutputs)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::find::FindArgs);
