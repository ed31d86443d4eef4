/*
 * Carries out one file read: checks the arguments, resolves the path through the policy, opens it,
 * and formats the decoded content by mode, offset and limit. If the open finds nothing, one retry
 * is made with a sibling whose name differs only in space characters. An optional cache keeps
 * decoded content, so a repeated read can skip reading and decoding but still opens the file and
 * takes its status.
 */
#include "dovek-tools/read_file/tool.h"

#include <sys/stat.h>

#include "dovek-tools/path_diagnostics.h"
#include "dovek-tools/read_file/cache.h"
#include "fs/file.h"
#include "session-store/image_sniff.h"

namespace dovek_tools::read_file {

namespace fs = std::filesystem;
using dovek_fs::io::ErrorKind;
using E = ReadFileError;

std::expected<std::string, ReadFileError> call(const ReadFileArgs& args, const path_policy::PathPolicy& policy,
                                               ReadFileCache* cache) {
  if (args.command.size() > path_policy::kMaxPathBytes) return std::unexpected(E{E::Invalid{"path exceeds 4 KiB"}});
  if (args.limit == 0) return std::unexpected(E{E::Invalid{"limit must be at least 1"}});
  // The path text for later error messages; it becomes the corrected text once a sibling has been
  // opened.
  std::string shown = args.command;
  auto resolved = policy.resolve_read(args.command);
  if (!resolved) return std::unexpected(E{E::Path{std::move(resolved.error())}});
  fs::path path = std::move(*resolved);

  auto fd = dovek_fs::file::open_read(path);
  if (!fd) {
    if (fd.error().kind() != ErrorKind::NotFound) return std::unexpected(E{E::Io{shown, std::move(fd.error())}});
    auto fix = path_diagnostics::resolve_missing_path(args.command, path);
    if (auto* u = std::get_if<path_diagnostics::Unresolved>(&fix)) return std::unexpected(E{E::NotFound{u->escaped}});
    auto& r = std::get<path_diagnostics::Resolved>(fix);
    // A dangling link also opens as "not found" though its own entry exists; a similarly named
    // sibling must not be read in its place.
    if (!path_diagnostics::path_entry_is_absent(path))
      return std::unexpected(E{E::NotFound{path_diagnostics::escape_json_string_contents(args.command)}});
    // The sibling passes through the policy again: it may itself be a link, and the fence and the
    // recorder must apply to what is really opened.
    auto again = policy.resolve_read(r.path);
    if (!again) return std::unexpected(E{E::Path{std::move(again.error())}});
    fd = dovek_fs::file::open_read(*again);
    if (!fd) {
      if (fd.error().kind() == ErrorKind::NotFound)
        return std::unexpected(E{E::NotFound{path_diagnostics::escape_json_string_contents(r.requested)}});
      return std::unexpected(E{E::Io{r.requested, std::move(fd.error())}});
    }
    shown = r.requested;
    path = std::move(*again);
  }

  auto st = dovek_fs::file::status(*fd);
  if (!st) return std::unexpected(E{E::Io{shown, std::move(st.error())}});
  if (!S_ISREG(st->st_mode)) return std::unexpected(E{E::NotRegularFile{shown}});
  if (static_cast<uint64_t>(st->st_size) > kMaxFileBytes)
    return std::unexpected(E{E::TooLarge{static_cast<uint64_t>(st->st_size), kMaxFileBytes}});

  CacheKey key = cache_key(path, *st);
  // A null cache simply means that every call reads the file.
  CachedRead content = cache ? cache->get(key) : nullptr;
  if (!content) {
    auto bytes = dovek_fs::file::read_at_most(*fd, kMaxFileBytes + 1);
    (void)fd->close();
    if (!bytes) return std::unexpected(E{E::Io{shown, std::move(bytes.error())}});
    // The status can report too little, for a file that grows meanwhile or one under /proc with
    // size 0, so the bytes read are counted too.
    if (bytes->size() > kMaxFileBytes) return std::unexpected(E{E::TooLarge{bytes->size(), kMaxFileBytes}});
    // Images return before the insert, so content found in the cache needs no such test.
    if (dovek_session_store::image_sniff::sniff_image_mime(*bytes)) return std::unexpected(E{E::Image{shown}});
    content = std::make_shared<const Decoded>(decode(*bytes, bytes->size()));
    if (cache) cache->insert(key, content);
  }
  return output::format_output(*content, args.mode, args.offset, args.limit);
}

}  // namespace dovek_tools::read_file
