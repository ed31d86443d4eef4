#include "dovek-tools/view_image/tool.h"

#include <sys/stat.h>

#include "dovek-file-view/read.h"
#include "dovek-file-view/validate_image.h"
#include "dovek-tools/path_diagnostics.h"
#include "fs/file.h"
#include "session-store/image_sniff.h"

namespace dovek_tools::view_image {

using dovek_fs::io::ErrorKind;
using E = ViewImageError;

std::expected<std::string, ViewImageError> call(const ViewImageArgs& args, const path_policy::PathPolicy& policy,
                                                const ImageList& images) {
  std::string shown = args.path;
  auto resolved = policy.resolve_read(args.path);
  if (!resolved) return std::unexpected(E{E::Path{std::move(resolved.error())}});
  auto fd = dovek_fs::file::open_read(*resolved);
  if (!fd) {
    if (fd.error().kind() != ErrorKind::NotFound) return std::unexpected(E{E::Io{shown, std::move(fd.error())}});
    auto fix = path_diagnostics::resolve_missing_path(args.path, *resolved);
    if (auto* u = std::get_if<path_diagnostics::Unresolved>(&fix)) return std::unexpected(E{E::NotFound{u->escaped}});
    auto& r = std::get<path_diagnostics::Resolved>(fix);
    if (!path_diagnostics::path_entry_is_absent(*resolved))
      return std::unexpected(E{E::NotFound{path_diagnostics::escape_json_string_contents(args.path)}});
    auto again = policy.resolve_read(r.path);
    if (!again) return std::unexpected(E{E::Path{std::move(again.error())}});
    fd = dovek_fs::file::open_read(*again);
    if (!fd) {
      if (fd.error().kind() == ErrorKind::NotFound)
        return std::unexpected(E{E::NotFound{path_diagnostics::escape_json_string_contents(r.requested)}});
      return std::unexpected(E{E::Io{r.requested, std::move(fd.error())}});
    }
    shown = r.requested;
  }
  auto st = dovek_fs::file::status(*fd);
  if (!st) return std::unexpected(E{E::Io{shown, std::move(st.error())}});
  if (!S_ISREG(st->st_mode)) return std::unexpected(E{E::NotRegularFile{shown}});
  uint64_t limit = dovek_file_view::kImageLimit;
  if (static_cast<uint64_t>(st->st_size) > limit)
    return std::unexpected(E{E::TooLarge{static_cast<uint64_t>(st->st_size), limit}});
  auto bytes = dovek_fs::file::read_at_most(*fd, limit + 1);
  (void)fd->close();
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
