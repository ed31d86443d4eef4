#include "dovek-tools/workspace/read_file/args.h"

#include <unistd.h>

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
#include "formats/record.h"
#include "fs/file.h"

namespace dovek_tools::read_file {

namespace {
constexpr std::string_view kModes[] = {"lines", "bytes", "indentation"};
}

constexpr auto describe(dovek_formats::tag_t<ReadFileArgs>) {
  using namespace dovek_formats;
  using A = ReadFileArgs;
  return record<A>("ReadFileArgs", req("command", &A::command), def("offset", &A::offset), def("limit", &A::limit),
                   def("mode", &A::mode));
}

dovek_formats::json::Value ReadFileTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "command": {
      "description": "Regular file path (workspace-relative, absolute, or ~/...); any OS-readable regular file is allowed. Max 4 KiB.",
      "maxLength": 4096,
      "type": "string"
    },
    "limit": {
      "default": 2000,
      "description": "Lines/indentation: max lines (capped at 2000). Bytes: max decoded UTF-8 bytes. All modes cap content at 16 KiB and provide continuation offsets.",
      "minimum": 1,
      "type": "integer"
    },
    "mode": {
      "default": "lines",
      "description": "lines: line-prefixed text. bytes: raw byte slice. indentation: enclosing indent block at offset.",
      "enum": [
        "lines",
        "bytes",
        "indentation"
      ],
      "type": "string"
    },
    "offset": {
      "default": 0,
      "description": "Lines mode: 0-indexed first line. Bytes mode: decoded UTF-8 byte offset. Indentation mode: anchor line.",
      "minimum": 0,
      "type": "integer"
    }
  },
  "required": [
    "command"
  ],
  "type": "object"
})json");
}

std::expected<std::string, WholeFileError> read_whole_file(int fd, const std::filesystem::path& path) {
  auto bytes = dovek_fs::file::read_at_most(fd, kMaxFileBytes + 1);
  ::close(fd);
  if (!bytes) return std::unexpected(WholeFileError{WholeFileError::Kind::Read, path, std::move(bytes.error())});
  if (bytes->size() > kMaxFileBytes) {
    return std::unexpected(WholeFileError{WholeFileError::Kind::TooLarge, {}, std::nullopt, bytes->size()});
  }
  return std::move(*bytes);
}

}  // namespace dovek_tools::read_file

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::read_file::ReadMode, dovek_tools::read_file::kModes)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::read_file::ReadFileArgs);
