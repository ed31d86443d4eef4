/*
 * Captures a working tree from the files on disk, and holds the error values and path checks that
 * the committed captures use too. capture_working_tree confirms the root, resolves HEAD, collects
 * the paths from the index and the selected untracked files, and reads them on a blocking executor
 * into a fast-import stream. An optional piece for HEAD's tree follows, and write_bundle finishes
 * the work. Paths pass validate_path before a file is opened by them. They are kept in a sorted
 * set, so the order of the selection does not affect the stream.
 */
#include "velmora-source-snapshot/snapshot.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "fs/entry.h"
#include "fs/no_links.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "velmora-source-snapshot/git.h"

namespace velmora_source_snapshot {

using dovek_fs::io::IoError;

std::string SnapshotError::to_string() const {
  if (const auto* i = std::get_if<Invalid>(&value)) return "repository snapshot: " + i->message;
  // std::get throws when the variant holds something else, so a third kind of error would need its
  // own branch above.
  return "repository snapshot I/O failed: " + std::get<Io>(value).error.message();
}

SnapshotError invalid(std::string message) { return SnapshotError{SnapshotError::Invalid{std::move(message)}}; }
SnapshotError io(IoError error) { return SnapshotError{SnapshotError::Io{std::move(error)}}; }

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // The overload with an error code is needed because an exception that leaves a destructor ends
  // the program. A directory that cannot be removed stays behind.
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Case is ignored because a file system that folds case takes `.GIT` for `.git`.
bool is_git_dir_name(std::string_view part) { return dovek_text::iequals_ascii(part, ".git"); }

// A control character: below U+0020, or U+007F to U+009F (U+0080 up being C2 80 to C2 9F).
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // For example, U+0085 is C2 85 and is caught, while U+00A9 is C2 A9 and passes. This relies on
    // valid UTF-8, where C2 is always followed by a second byte of its character.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Result<void> validate_path(std::string_view path) {
  auto unsafe = [] { return std::unexpected(invalid("unsafe snapshot path")); };
  if (path.empty() || path.size() > kMaxPathBytes) return unsafe();
  // The order matters: has_control expects valid UTF-8.
  if (!dovek_text::is_valid_utf8(path) || has_control(path)) return unsafe();
  if (path.front() == '/' || path.find('\\') != std::string_view::npos) return unsafe();
  // Checks every part between slashes. `a/b` passes; `a//b` and `a/` are refused because one part
  // is empty, and the loop still looks at the empty rest after a final slash.
  for (std::string_view rest = path;;) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || is_git_dir_name(part)) return unsafe();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

// A record reads `H 100644 <id> 0`, a tab and the path, and ends in NUL. The first letter is the
// status tag from -t.
Result<std::set<std::string>> tracked_paths(std::string_view listing) {
  std::set<std::string> paths;
  while (!listing.empty()) {
    size_t end = listing.find('\0');
    std::string_view record = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (record.empty()) continue;
    size_t blank = record.find(' ');
    if (blank == std::string_view::npos) return std::unexpected(invalid("invalid Git index flags"));
    // `S` marks an entry that git leaves out of the work tree. Its absence on disk would otherwise
    // look like a deletion.
    if (record.substr(0, blank) == "S")
      return std::unexpected(invalid("sparse working trees are not supported; use a complete checkout"));
    std::string_view rest = record.substr(blank + 1);
    size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) return std::unexpected(invalid("invalid Git index"));
    // The two characters before the tab are a blank and the stage. Stage 0 is a merged entry; a
    // conflict leaves stages 1 to 3. Testing `tab < 2` first keeps the subtraction from wrapping.
    if (tab < 2 || rest.substr(tab - 2, 2) != " 0")
      return std::unexpected(invalid("resolve merge conflicts before sharing a snapshot"));
    if (rest.starts_with("160000 ")) return std::unexpected(invalid("submodule snapshots are not supported"));
    std::string_view path = rest.substr(tab + 1);
    if (auto ok = validate_path(path); !ok) return std::unexpected(ok.error());
    paths.emplace(path);
  }
  return paths;
}

namespace files {

// There are three outcomes: an open file, an empty optional when nothing exists at the path, and
// an error. The caller treats the middle one as a deletion.
Result<std::optional<dovek_fs::file::Fd>> open_beneath(const std::filesystem::path& root, std::string_view relative) {
  std::filesystem::path rel{std::string(relative)};
  bool any = false;
  for (const auto& part : rel) any = any || !part.empty();
  // With an empty path, `root / rel` would name the root directory itself.
  if (!any) return std::unexpected(invalid("empty snapshot path"));
  auto opened = dovek_fs::file::open_without_links(root / rel);
  if (opened) return std::optional<dovek_fs::file::Fd>(std::move(*opened));
  auto err = opened.error().raw_os_error();
  if (err == ENOENT) return std::optional<dovek_fs::file::Fd>();
  if (err == ELOOP || err == ENOTDIR) return std::unexpected(invalid("symlink or non-directory snapshot path"));
  return std::unexpected(io(opened.error()));
}

}  // namespace files

dovek_async::Async<Result<std::filesystem::path>> repository_root(std::filesystem::path dir) {
  auto op = git::top(std::move(dir));
  auto top = co_await std::move(op);
  if (!top) co_return std::unexpected(top.error());
  // Git's answer is resolved so that it can be compared with another resolved path.
  auto canonical = dovek_fs::file::real_path(*top);
  if (!canonical) co_return std::unexpected(io(canonical.error()));
  co_return *canonical;
}

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Appends one working-tree file; none when it no longer exists.
Result<void> add_file(std::string& stream, const std::filesystem::path& root, const std::string& path) {
  // A path must come back unchanged from being joined to the root and made relative again. With
  // root /r, `/x` replaces the root in the join and returns as `../x`, so it is refused.
  auto relative = (root / path).lexically_relative(root);
  if (relative.empty() || relative.string() != path) return std::unexpected(invalid("unsafe snapshot path"));
  auto opened = files::open_beneath(root, path);
  if (!opened) return std::unexpected(opened.error());
  // A tracked file that was deleted on disk is simply missing from the snapshot.
  if (!*opened) return {};
  const auto& fd = **opened;
  auto before = dovek_fs::file::status(fd);
  if (!before) return std::unexpected(io(before.error()));
  // The type and size are taken from the open descriptor, so they belong to the very file that is
  // read below.
  if (!S_ISREG(before->st_mode) || static_cast<uint64_t>(before->st_size) > kMaxExpanded)
    return std::unexpected(invalid("unsupported or oversized snapshot file"));
  // One byte more than the limit is requested. A file that grew after the size check then shows up
  // as too large instead of being cut at the limit.
  auto content = dovek_fs::file::read_at_most(fd, kMaxExpanded + 1);
  if (!content) return std::unexpected(io(content.error()));
  if (content->size() > kMaxExpanded) return std::unexpected(invalid("file changed during snapshot capture; retry"));
  auto after = dovek_fs::file::status(fd);
  if (!after) return std::unexpected(io(after.error()));
  if (before->st_mtim.tv_nsec < 0 || before->st_mtim.tv_nsec >= 1'000'000'000)
    return std::unexpected(io(IoError::custom(dovek_fs::io::ErrorKind::InvalidData, "invalid timestamp")));
  // A write between the two status calls normally moves the modification time, so a difference
  // means that the content may mix old and new bytes.
  if (!same_time(before->st_mtim, after->st_mtim))
    return std::unexpected(invalid("file changed during snapshot capture; retry"));
  std::string_view mode = (before->st_mode & 0111) != 0 ? "100755" : "100644";
  // Saturating: the sizes are each far below the limit, so the sum cannot wrap.
  uint64_t grown = stream.size() + content->size() + path.size() + 100;
  // Tested before the content is copied into the stream, so a file that does not fit costs no
  // further memory.
  if (grown > kMaxExpanded) return std::unexpected(invalid("snapshot exceeds the 128 MiB expanded limit"));
  return append_file(stream, mode, path, *content);
}

Result<std::string> working_tree_stream(const std::filesystem::path& root, const std::set<std::string>& paths) {
  std::string stream;
  append_commit_header(stream, "snapshot");
  for (const auto& path : paths) {
    if (auto added = add_file(stream, root, path); !added) return std::unexpected(added.error());
  }
  stream += '\n';
  return stream;
}

}  // namespace

dovek_async::Async<Result<Snapshot>> capture_working_tree(std::filesystem::path repository,
                                                          std::vector<std::string> untracked, bool include_base,
                                                          dovek_async::Executor blocking) {
  auto canonical = dovek_fs::file::real_path(repository);
  if (!canonical) co_return std::unexpected(io(canonical.error()));
  const std::filesystem::path root = *canonical;
  auto finding = repository_root(root);
  auto top = co_await std::move(finding);
  if (!top) co_return std::unexpected(top.error());
  // Git answers from any directory inside the work tree, so for /r/sub the top is /r. The paths of
  // the listing are joined to `root` later, which only works when both are the same directory.
  if (*top != root) co_return std::unexpected(invalid("select the repository root"));
  // Needed even without a base, because the id is recorded as the snapshot's original head.
  auto verifying = committed::verify_commit(root, "HEAD");
  auto head = co_await std::move(verifying);
  if (!head) co_return std::unexpected(head.error());
  auto listing_op = git::run_text(root, {"ls-files", "--stage", "-t", "-z"});
  auto listing = co_await std::move(listing_op);
  if (!listing) co_return std::unexpected(listing.error());
  auto paths = tracked_paths(*listing);
  if (!paths) co_return std::unexpected(paths.error());
  // Tested before the loop, which starts a git process for each selected path.
  if (untracked.size() > kMaxSelectedFiles) co_return std::unexpected(invalid("too many selected files"));
  for (const auto& path : untracked) {
    if (auto ok = validate_path(path); !ok) co_return std::unexpected(ok.error());
    // --no-index applies the ignore patterns to a path that is already tracked, too. An ignored
    // path is printed; otherwise the output is empty.
    auto checking = git::run_text(root, {"check-ignore", "--no-index", "--", path});
    auto ignored = co_await std::move(checking);
    if (!ignored) co_return std::unexpected(ignored.error());
    if (!ignored->empty()) co_return std::unexpected(invalid("ignored files cannot be shared"));
    auto st = dovek_fs::file::status(root / path);
    if (!st || !S_ISREG(st->st_mode)) co_return std::unexpected(invalid("selected untracked file does not exist"));
    // A selected path that is also tracked adds nothing, since `paths` is a set.
    paths->insert(path);
  }
  if (paths->size() > kMaxEntries) co_return std::unexpected(invalid("snapshot exceeds the file-count limit"));
  auto reading =
      dovek_async::run_blocking(std::move(blocking), [&root, &paths] { return working_tree_stream(root, *paths); });
  auto stream = co_await std::move(reading);
  if (!stream) co_return std::unexpected(stream.error());
  if (include_base) {
    // The base is read from git's objects by the id resolved above, so local changes do not reach
    // it.
    auto base_op = committed::tree_commit(root, *head, "base");
    auto base = co_await std::move(base_op);
    if (!base) co_return std::unexpected(base.error());
    *stream += *base;
  }
  // Checked again because the base was added after the working-tree files had been measured.
  if (stream->size() > kMaxExpanded) co_return std::unexpected(invalid("snapshot exceeds expanded size limit"));
  *stream += "done\n";
  auto writing = write_bundle(std::move(*stream), std::move(*head), include_base);
  co_return co_await std::move(writing);
}

}  // namespace velmora_source_snapshot
