#include "dovek-tools/workspace/read_file/tool.h"

#include <sys/stat.h>

#include <cerrno>

#include "dovek-tools/workspace/path_diagnostics.h"
#include "dovek-tools/workspace/read_file/cache.h"
#include "fs/file.h"
#include "session-store/image_sniff.h"

namespace dovek_tools::read_file {

namespace fs = std::filesystem;
using dovek_fs::io::ErrorKind;
using E = ReadFileError;

std::expected<std::string, ReadFileError> call(const ReadFileArgs& args, const path_policy::PathPolicy& policy,
                                               ReadFileCache* cache) {
  if (args.command.size() > path_policy::kMaxPathBytes) return std::unexpected(E{E::Invalid{"path exceeds 4 KiB"}});
  if (args.limit < kMinLimit) return std::unexpected(E{E::Invalid{"limit must be at least 1"}});
  auto opened = path_diagnostics::open_for_read(args.command, policy);
  if (!opened) return std::unexpected(std::move(opened.error()).into<E>());
  auto& fd = opened->fd;
  fs::path path = std::move(opened->path);
  std::string shown = std::move(opened->shown);

  auto st = dovek_fs::file::status(fd);
  if (!st) return std::unexpected(E{E::Io{shown, std::move(st.error())}});
  if (!S_ISREG(st->st_mode)) return std::unexpected(E{E::NotRegularFile{shown}});
  if (static_cast<uint64_t>(st->st_size) > kMaxFileBytes)
    return std::unexpected(E{E::TooLarge{static_cast<uint64_t>(st->st_size), kMaxFileBytes}});

  CacheKey key = cache_key(path, *st);
  CachedRead content = cache ? cache->get(key) : nullptr;
  if (!content) {
    // The descriptor is still non-blocking: a file that stat calls regular but that reads as a
    // stream (Linux's /proc/kmsg) has no end to wait for, and is refused as not regular.
    auto bytes = dovek_fs::file::read_at_most_now(fd, kMaxFileBytes + 1);
    (void)fd.close();
    if (!bytes && bytes.error().raw_os_error() == EAGAIN) return std::unexpected(E{E::NotRegularFile{shown}});
    if (!bytes) return std::unexpected(E{E::Io{shown, std::move(bytes.error())}});
    if (bytes->size() > kMaxFileBytes) return std::unexpected(E{E::TooLarge{bytes->size(), kMaxFileBytes}});
    if (dovek_session_store::image_sniff::sniff_image_mime(*bytes)) return std::unexpected(E{E::Image{shown}});
    content = std::make_shared<const Decoded>(decode(*bytes, bytes->size()));
    // The key stands for the content only when the metadata describes it: a kernel file (Linux's
    // /proc, /sys) reports size 0 whatever it holds, and its times stay as what it holds changes.
    if (cache && bytes->size() == static_cast<uint64_t>(st->st_size)) cache->insert(key, content);
  }
  return output::format_output(*content, args.mode, args.offset, args.limit);
}

}  // namespace dovek_tools::read_file
