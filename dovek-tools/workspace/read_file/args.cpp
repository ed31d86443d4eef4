/*
 * Maps the read_file arguments to and from JSON and reads an opened file whole under a size limit.
 * A single record description serves both the schema shown to the model and the codec defined at
 * the end.
 */
#include "dovek-tools/workspace/read_file/args.h"

#include <unistd.h>

#include "dovek-tools/codec_support.h"
#include "dovek-tools/path_policy.h"
#include "formats/json_schema.h"
#include "formats/record.h"
#include "fs/file.h"

namespace dovek_tools::read_file {

namespace {
// Kept in the order of ReadMode's enumerators; the schema and the enum codec share this array.
constexpr std::string_view kModes[] = {"lines", "bytes", "indentation"};
}

// The order of fields matters: arguments may also come as an array, where ["a.txt", 10] means
// command, then offset. The minimum and length bounds inform the schema but do not make reading
// fail, so a limit of 0 still parses.
constexpr auto describe(dovek_formats::tag_t<ReadFileArgs>) {
  using namespace dovek_formats;
  using A = ReadFileArgs;
  return record<A>(
      "ReadFileArgs",
      req("command", &A::command)
          .with({.description = "Regular file path (workspace-relative, absolute, or ~/...); any OS-readable regular "
                                "file is allowed. Max 4 KiB.",
                 .max_length = path_policy::kMaxPathBytes}),
      def("offset", &A::offset)
          .with({.description = "Lines mode: 0-indexed first line. Bytes mode: decoded UTF-8 byte offset. Indentation "
                                "mode: anchor line.",
                 .minimum = 0}),
      def("limit", &A::limit)
          .with({.description = "Lines/indentation: max lines (capped at 2000). Bytes: max decoded UTF-8 bytes. All "
                                "modes cap content at 16 KiB and provide continuation offsets.",
                 .minimum = kMinLimit}),
      def("mode", &A::mode)
          .with({.description = "lines: line-prefixed text. bytes: raw byte slice. indentation: enclosing indent block "
                                "at offset.",
                 .one_of = kModes}));
}

dovek_formats::json::Value ReadFileTool::parameters_schema() { return dovek_formats::json_schema<ReadFileArgs>(); }

std::expected<std::string, WholeFileError> read_whole_file(int fd, const std::filesystem::path& path) {
  // The extra byte tells a file of exactly the limit from a longer one. The descriptor is closed
  // before the result is examined, so each return below leaves it closed.
  auto bytes = dovek_fs::file::read_at_most(fd, kMaxFileBytes + 1);
  ::close(fd);
  if (!bytes) return std::unexpected(WholeFileError{WholeFileError::Kind::Read, path, std::move(bytes.error())});
  if (bytes->size() > kMaxFileBytes) {
    // The count is what was read, not the file's real size: never more than the limit plus one.
    return std::unexpected(WholeFileError{WholeFileError::Kind::TooLarge, {}, std::nullopt, bytes->size()});
  }
  return std::move(*bytes);
}

}  // namespace dovek_tools::read_file

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::read_file::ReadMode, dovek_tools::read_file::kModes)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::read_file::ReadFileArgs);
