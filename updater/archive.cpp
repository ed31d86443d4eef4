#include "updater/archive.h"

#include <fcntl.h>

#include <string>
#include <system_error>
#include <unordered_set>

#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"

namespace dovek_updater::archive {

namespace {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

[[nodiscard]] std::expected<void, IoError> from_ec(const std::error_code& ec) {
  if (!ec) return {};
  return std::unexpected(IoError::from_errno(ec.value()));
}

// 0755 on every folder from `dir` (under `root`) up to and including `root`. A folder in `opened`
// was set so by this write, together with every folder above it: the walk stops there, so the
// entries of one deep folder cost one setting each, not one for every folder above them.
[[nodiscard]] std::expected<void, IoError> open_up(const std::filesystem::path& dir, const std::filesystem::path& root,
                                                   std::unordered_set<std::string>& opened) {
  std::string at = dir.native();
  while (!opened.contains(at)) {
    if (auto ok = dovek_fs::file::set_mode(at, 0755); !ok) return ok;
    opened.insert(at);
    const size_t slash = at.rfind('/');
    if (at.size() <= root.native().size() || slash == std::string::npos || slash == 0) return {};
    at.resize(slash);
  }
  return {};
}

[[nodiscard]] std::expected<void, IoError> write_file(const std::filesystem::path& path, const File& f) {
  auto fd = dovek_fs::file::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = dovek_fs::file::write_all(fd->get(), f.contents); !ok) return ok;
  // On the open file, so the file-creation mask has no say.
  if (auto ok = dovek_fs::file::set_mode(*fd, f.mode); !ok) return ok;
  if (auto ok = dovek_fs::file::full_sync(fd->get()); !ok) return ok;
  return fd->close();
}

}  // namespace

std::expected<void, IoError> write_bundle(const std::filesystem::path& root, const Bundle& bundle) {
  if (auto ok = dovek_fs::file::make_dir(root, 0755); !ok) return ok;
  if (auto ok = dovek_fs::file::set_mode(root, 0755); !ok) return ok;
  std::unordered_set<std::string> opened{root.native()};
  for (const auto& [key, entry] : bundle) {
    if (key.empty()) continue;  // the top folder, made above
    const std::filesystem::path path = root / key;
    if (!path.has_parent_path()) return std::unexpected(IoError::custom(ErrorKind::NotFound, "missing parent"));
    const std::filesystem::path parent = path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (auto ok = from_ec(ec); !ok) return ok;
    if (auto ok = open_up(parent, root, opened); !ok) return ok;
    if (std::holds_alternative<Directory>(entry)) {
      std::filesystem::create_directories(path, ec);
      if (auto ok = from_ec(ec); !ok) return ok;
      if (auto ok = dovek_fs::file::set_mode(path, 0755); !ok) return ok;
      opened.insert(path.native());
    } else if (const auto* f = std::get_if<File>(&entry)) {
      if (auto ok = write_file(path, *f); !ok) return ok;
    }
  }
  for (const auto& [key, entry] : bundle) {
    if (const auto* l = std::get_if<Symlink>(&entry))
      if (auto ok = dovek_fs::file::make_symlink(l->target, root / key); !ok) return ok;
  }
  auto real_root = dovek_fs::file::real_path(root);
  if (!real_root) return std::unexpected(real_root.error());
  for (const auto& [key, entry] : bundle) {
    if (!std::holds_alternative<Symlink>(entry)) continue;
    auto resolved = dovek_fs::file::real_path(root / key);
    if (!resolved) return std::unexpected(resolved.error());
    if (!dovek_fs::path::starts_with_components(*resolved, *real_root))
      return std::unexpected(IoError::custom(ErrorKind::InvalidData, "symlink resolves outside bundle"));
  }
  return {};
}

}  // namespace dovek_updater::archive
