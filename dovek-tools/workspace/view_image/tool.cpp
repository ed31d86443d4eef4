#include "dovek-tools/workspace/view_image/tool.h"

#include <sys/stat.h>

#include <cerrno>

#include "dovek-file-view/read.h"
#include "dovek-file-view/validate_image.h"
#include "dovek-tools/workspace/path_diagnostics.h"
#include "fs/file.h"
#include "session-store/image_sniff.h"

namespace dovek_tools::view_image {

using dovek_fs::io::ErrorKind;
using E = ViewImageError;

std::expected<std::string, ViewImageError> call(const ViewImageArgs& args, const path_policy::PathPolicy& policy,
                                                const ImageList& images) {
  auto opened = path_diagnostics::open_for_read(args.path, policy);
  if (!opened) return std::unexpected(std::move(opened.error()).into<E>());
  auto& fd = opened->fd;
  std::string shown = std::move(opened->shown);
  auto st = dovek_fs::file::status(fd);
  if (!st) return std::unexpected(E{E::Io{shown, std::move(st.error())}});
  if (!S_ISREG(st->st_mode)) return std::unexpected(E{E::NotRegularFile{shown}});
  uint64_t limit = dovek_file_view::kImageLimit;
  if (static_cast<uint64_t>(st->st_size) > limit)
    return std::unexpected(E{E::TooLarge{static_cast<uint64_t>(st->st_size), limit}});
  // The descriptor is still non-blocking: a file that stat calls regular but that reads as a
  // stream (Linux's /proc/kmsg) has no end to wait for, and is refused as not regular.
  auto bytes = dovek_fs::file::read_at_most_now(fd, limit + 1);
  (void)fd.close();
  if (!bytes && bytes.error().raw_os_error() == EAGAIN) return std::unexpected(E{E::NotRegularFile{shown}});
  if (!bytes) return std::unexpected(E{E::Io{shown, std::move(bytes.error())}});
  if (bytes->size() > limit) return std::unexpected(E{E::TooLarge{bytes->size(), limit}});
  auto mime = dovek_session_store::image_sniff::sniff_image_mime(*bytes);
  if (!mime) return std::unexpected(E{E::UnsupportedFormat{shown}});
  if (!dovek_file_view::validate_image(*bytes)) return std::unexpected(E{E::InvalidImage{shown}});
  std::string type(*mime);
  uint64_t size = bytes->size();
  if (images)
    images->push(dovek_execution_contracts::outcome::ToolImage{
        type, std::make_shared<const std::string>(std::move(*bytes)), std::nullopt});
  return "Viewed image: " + shown + " (" + type + ", " + std::to_string(size) + " bytes)";
}

}  // namespace dovek_tools::view_image
