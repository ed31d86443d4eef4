/*
 * Defines how the file-reading tool's arguments look to the model (the JSON schema) and to the
 * program (the record and enum codecs), and reads a whole file from an open descriptor under a
 * size limit. Schema and codec are written separately, so a change to a field, a default or a mode
 * name has to be made in both.
 */
#include "dovek-tools/read_file/args.h"

#include <unistd.h>

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
#include "fs/bounded_read.h"

namespace dovek_tools::read_file {

namespace {
// The schema's "enum" repeats these three names; a name in only one place would be either offered
// but not decoded, or decoded but never offered.
constexpr std::string_view kModes[] = {"lines", "bytes", "indentation"};
}

constexpr auto describe(dovek_formats::tag_t<ReadFileArgs>) {
  using namespace dovek_formats;
  using A = ReadFileArgs;
  // Only "command" is required, in agreement with the schema's list of required fields.
  return record<A>("ReadFileArgs", req("command", &A::command), def("offset", &A::offset), def("limit", &A::limit),
                   def("mode", &A::mode));
}

dovek_formats::json::Value ReadFileTool::parameters_schema() {
  using namespace schema;
  return object(
      {
          {"command",
           Object{{"type", "string"},
                  {"maxLength", 4096},
                  {"description",
                   "Regular file path (workspace-relative, absolute, or ~/...); any OS-readable regular file is "
                   "allowed. Max 4 KiB."}}},
          {"limit",
           Object{{"type", "integer"},
                  {"minimum", 1},
                  {"default", 2000},
                  {"description",
                   "Lines/indentation: max lines (capped at 2000). Bytes: max decoded UTF-8 bytes. All modes cap "
                   "content at 16 KiB and provide continuation offsets."}}},
          {"mode",
           Object{
               {"type", "string"},
               {"enum", strings({"lines", "bytes", "indentation"})},
               {"default", "lines"},
               {"description",
                "lines: line-prefixed text. bytes: raw byte slice. indentation: enclosing indent block at offset."}}},
          {"offset",
           Object{{"type", "integer"},
                  {"minimum", 0},
                  {"default", 0},
                  {"description",
                   "Lines mode: 0-indexed first line. Bytes mode: decoded UTF-8 byte offset. Indentation mode: anchor "
                   "line."}}},
      },
      {"command"});
}

// Takes over `fd` and closes it whether or not the read succeeds, so the caller must not use or
// close it afterwards.
std::expected<std::string, WholeFileError> read_whole_file(int fd, const std::filesystem::path& path) {
  // The one extra byte tells a file of exactly kMaxFileBytes, which is accepted, from a larger
  // one, without reading the larger one to its end.
  auto bytes = dovek_fs::bounded_read::read_up_to(fd, kMaxFileBytes + 1);
  ::close(fd);
  if (!bytes) return std::unexpected(WholeFileError{WholeFileError::Kind::Read, path, std::move(bytes.error())});
  if (bytes->size() > kMaxFileBytes) {
    // The size reported is the number of bytes read, not the file's full size.
    return std::unexpected(WholeFileError{WholeFileError::Kind::TooLarge, {}, std::nullopt, bytes->size()});
  }
  return std::move(*bytes);
}

}  // namespace dovek_tools::read_file

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::read_file::ReadMode, dovek_tools::read_file::kModes)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::read_file::ReadFileArgs);
