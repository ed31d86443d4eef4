/*
 * Turns a path argument into an absolute path in two stages: checks and purely lexical work first
 * (home, workspace root, "." and ".."), then a walk up the file system to the nearest ancestor
 * that canonicalises, with the names below it put back. The fence is tested on the result of the
 * second stage, and the read and write entry points record what succeeds. A policy is altered by
 * copying it; copies share the recorder and the fence through pointers.
 */
#include "dovek-tools/path_policy.h"
#include "text/utf8.h"

#include <cerrno>

#include "fs/entry.h"
#include "fs/path.h"

namespace dovek_tools::path_policy {

namespace fs = std::filesystem;
using dovek_fs::io::IoError;

PathError::PathError(Empty v) : value(std::move(v)) {}
PathError::PathError(TooLong v) : value(std::move(v)) {}
PathError::PathError(NullByte v) : value(std::move(v)) {}
PathError::PathError(UnsupportedHomeUser v) : value(std::move(v)) {}
PathError::PathError(HomeUnavailable v) : value(std::move(v)) {}
PathError::PathError(Io v) : value(std::move(v)) {}
PathError::PathError(const PathError&) = default;
PathError::PathError(PathError&&) noexcept = default;
PathError& PathError::operator=(const PathError&) = default;
PathError& PathError::operator=(PathError&&) noexcept = default;
PathError::~PathError() = default;

// The last branch serves Io, so a new case without a branch of its own compiles only if it too has
// a `path` and an `error` with message().
std::string PathError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Empty>) return "path is empty";
        else if constexpr (std::is_same_v<T, TooLong>)
          return "path '" + v.path + "' is too long (" + std::to_string(v.length) + " > " +
                 std::to_string(kMaxPathBytes) + " bytes)";
        else if constexpr (std::is_same_v<T, NullByte>) return "path '" + v.path + "' contains a null byte";
        else if constexpr (std::is_same_v<T, UnsupportedHomeUser>)
          return "path '" + v.path + "' uses unsupported '~user' syntax; use '~/' or an absolute path";
        else if constexpr (std::is_same_v<T, HomeUnavailable>)
          return "cannot resolve home-relative path '" + v.path + "': home directory is unavailable";
        else return "path '" + v.path + "': " + v.error.message();
      },
      value);
}

std::optional<std::string> PathError::cause() const {
  if (auto* io = std::get_if<Io>(&value)) return io->error.message();
  return std::nullopt;
}

namespace {

// On failure the error number goes to `err`, which may be null when the caller only needs to know
// that it failed; on success `err` is left untouched.
std::optional<fs::path> canonical(const fs::path& p, int* err) {
  auto real = dovek_fs::file::real_path(p);
  if (!real) {
    // A NUL byte in the path is the one failure without a number of its own.
    if (err) *err = real.error().raw_os_error().value_or(EINVAL);
    return std::nullopt;
  }
  return std::move(*real);
}

// Names the path as the caller gave it, not the place it led to.
PathError fenced(const std::string& text) {
  return PathError::Io{text, IoError::custom(dovek_fs::io::ErrorKind::PermissionDenied,
                                             "the program's own credentials are not readable through tools")};
}

// Iterating "/a/" yields "/", "a" and an empty last component; only "a" is a name that can be kept
// or put back.
bool is_plain_name(const fs::path& c) { return !c.empty() && c != "/" && c != "." && c != ".."; }

}  // namespace

// Skipping empty components also drops a trailing slash, so filename() of the result is empty only
// for "/" or an empty path.
fs::path lexically_normalize(const fs::path& p) {
  std::vector<fs::path> parts;
  bool absolute = p.is_absolute();
  for (const auto& c : p) {
    if (c == "/" || c == "." || c.empty()) continue;
    if (c == "..") {
      // A relative path keeps the ".." it cannot fold: "a/../../b" pops "a", keeps the second ".."
      // and gives "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(c);
      continue;
    }
    parts.push_back(c);
  }
  fs::path out = absolute ? fs::path("/") : fs::path();
  for (auto& c : parts) out /= c;
  return out;
}

// A state root that cannot be canonicalised, for instance because it does not exist yet, falls
// back to its lexical form.
CredentialFence CredentialFence::for_state_root(const fs::path& state_root) {
  fs::path root = canonical(state_root, /*err=*/nullptr).value_or(lexically_normalize(state_root));
  return CredentialFence{{root / "auth.json", root / "mcp-auth"}};
}

// Expects a path already resolved by follow(), since the fence's own paths are canonical where
// possible and the comparison looks at no links.
bool CredentialFence::covers(const fs::path& p) const {
  for (const auto& f : paths)
    if (dovek_fs::path::starts_with_components(p, f)) return true;
  return false;
}

// The home directory is stored as given; links in it are followed when a "~" path is resolved.
std::expected<PathPolicy, PathError> PathPolicy::create(const fs::path& workspace_root, std::optional<fs::path> home) {
  int err = 0;
  auto root = canonical(workspace_root, &err);
  if (!root)
    return std::unexpected(
        PathError{PathError::Io{dovek_fs::path::path_to_text(workspace_root), IoError::from_errno(err)}});
  PathPolicy p;
  p.root_ = std::move(*root);
  p.home_ = std::move(home);
  return p;
}

PathPolicy PathPolicy::with_recorder(PathRecorder recorder) const {
  PathPolicy p = *this;
  p.recorder_ = std::move(recorder);
  return p;
}

PathPolicy PathPolicy::with_fence(std::shared_ptr<const CredentialFence> fence) const {
  PathPolicy p = *this;
  p.fence_ = std::move(fence);
  return p;
}

std::expected<fs::path, PathError> PathPolicy::absolute_candidate(const fs::path& given,
                                                                  const std::string& text) const {
  const std::string& raw = given.native();
  if (raw.empty()) return std::unexpected(PathError{PathError::Empty{}});
  // The bound is on the text shown, where each byte that is not UTF-8 takes the three of U+FFFD.
  if (text.size() > kMaxPathBytes) return std::unexpected(PathError{PathError::TooLong{text, text.size()}});
  // System calls take the path as a C string and would stop at the null byte, reaching another
  // file than the one named.
  if (raw.find('\0') != std::string::npos) return std::unexpected(PathError{PathError::NullByte{text}});

  fs::path candidate = given;
  auto first = given.begin();
  // Only the first component can mean the home directory: "docs/~old" and "./~x" are ordinary
  // names below the root.
  if (first != given.end() && is_plain_name(*first)) {
    const std::string& name = first->native();
    if (name == "~") {
      if (!home_) return std::unexpected(PathError{PathError::HomeUnavailable{text}});
      candidate = *home_;
      for (auto it = std::next(first); it != given.end(); ++it)
        if (!it->empty()) candidate /= *it;
    } else if (name.starts_with('~')) {
      return std::unexpected(PathError{PathError::UnsupportedHomeUser{text}});
    }
  }
  if (!candidate.is_absolute()) candidate = root_ / candidate;
  // Folding happens before links are followed, so with "to-src" a link to a folder,
  // "to-src/../file.txt" is the file beside the link, not beside its target.
  return lexically_normalize(candidate);
}

// For "new/dir/file.txt" where only the root exists, the walk collects "file.txt", "dir", "new",
// canonicalises the root and appends the names in reverse. Any failure to canonicalise moves the
// walk up one level, be it a missing name, a link loop or a name that is too long.
std::expected<fs::path, PathError> PathPolicy::follow(fs::path current, const std::string& text) const {
  std::vector<fs::path> pending;
  fs::path resolved;
  for (;;) {
    if (auto c = canonical(current, /*err=*/nullptr)) {
      resolved = std::move(*c);
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) resolved /= *it;
      break;
    }
    fs::path last = current.filename();
    auto no_ancestor = [&](const char* what) {
      return std::unexpected(PathError{PathError::Io{text, IoError::custom(dovek_fs::io::ErrorKind::NotFound, what)}});
    };
    // The parent of "/" is "/" again, so without a stop here the walk would never end if the root
    // itself failed.
    if (!is_plain_name(last)) return no_ancestor("no canonical ancestor");
    pending.push_back(last);
    if (!current.has_relative_path()) return no_ancestor("no canonical ancestor");
    fs::path parent = current.parent_path();
    if (parent.empty()) return no_ancestor("empty parent");
    current = parent;
  }
  // Tested after links are resolved, so a link leading to a fenced file is refused like the file
  // itself.
  if (fence_ && fence_->covers(resolved)) return std::unexpected(fenced(text));
  return resolved;
}

// The lossy text serves only for messages and the length check; the path keeps its original bytes.
std::expected<fs::path, PathError> PathPolicy::resolve_through_symlinks(const fs::path& given) const {
  std::string text = dovek_text::lossy_utf8(given.native());
  auto candidate = absolute_candidate(given, text);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  return follow(std::move(*candidate), text);
}

std::expected<fs::path, PathError> PathPolicy::resolve_entry(const fs::path& given) const {
  std::string text = dovek_text::lossy_utf8(given.native());
  auto candidate = absolute_candidate(given, text);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  fs::path name = candidate->filename();
  // "/" has no name to split off, so it is resolved whole.
  if (!is_plain_name(name) || !candidate->has_relative_path()) return follow(std::move(*candidate), text);
  auto parent = follow(candidate->parent_path(), text);
  if (!parent) return parent;
  fs::path entry = *parent / name;
  // follow() has tested only the parent, so the entry needs a test once its name is joined.
  if (fence_ && fence_->covers(entry)) return std::unexpected(fenced(text));
  return entry;
}

// Failed resolutions leave the recorder unchanged.
std::expected<fs::path, PathError> PathPolicy::resolve_read(const fs::path& p) const {
  auto r = resolve_through_symlinks(p);
  if (r) record_observed_path(recorder_, *r);
  return r;
}

std::expected<fs::path, PathError> PathPolicy::resolve_write(const fs::path& p) const { return resolve_read(p); }

// A null recorder means that nothing is recorded, as for a policy fresh from create().
void record_observed_path(const PathRecorder& recorder, const fs::path& p) {
  if (recorder) recorder->push(p);
}

}  // namespace dovek_tools::path_policy
