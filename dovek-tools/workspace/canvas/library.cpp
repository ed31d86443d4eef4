/*
 * Finds, lists and re-identifies visuals stored as folders directly under a per-account root. The
 * disk is the only store: nothing is cached, so each call reads it again. create() fixes the
 * documents path and the key, root() rebuilds and checks the path from them, scan() hands each
 * subfolder to read_item(), and resolve() and register_copy() start from a scan. Failures travel
 * as CanvasError, with I/O errors wrapped by file_error(). register_copy() alone takes the library
 * lock, so a listing may run while an id is being changed.
 */
#include "dovek-tools/workspace/canvas/library.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "dovek-tools/workspace/canvas/manager.h"
#include "env/environment.h"
#include "formats/digest.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_tools::canvas::library {

namespace fs = std::filesystem;
using dovek_fs::io::IoError;

namespace {

CanvasError file_error(IoError e) { return CanvasError{CanvasError::File{std::move(e)}}; }
CanvasError invalid_metadata() { return CanvasError{CanvasError::InvalidMetadata{}}; }

bool is_not_found(const IoError& e) { return e.kind() == dovek_fs::io::ErrorKind::NotFound; }

// The value of XDG_DOCUMENTS_DIR in a user-dirs file: "$HOME/..." or an absolute path.
std::optional<fs::path> user_dirs_documents(std::string_view text, const fs::path& home) {
  // There is no early return below, so the last usable assignment wins; an unusable later line
  // leaves the earlier result in place.
  std::optional<fs::path> found;
  size_t start = 0;
  // With <=, text ending in a newline yields one last empty line, which the prefix test drops. For
  // "a\n" start goes 0, 2, 3, and 3 ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = dovek_text::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    constexpr std::string_view kName = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(kName)) continue;
    std::string_view value = line.substr(kName.size());
    // The size test must come first: a lone quote is both front and back, and size() - 2 would
    // then wrap around.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      std::string_view rest = value.substr(5);
      // Rejects names that merely begin the same way, such as $HOMEDIR/x.
      if (!rest.empty() && rest.front() != '/') continue;
      // "$HOME/" alone names the home folder itself, which is no documents folder.
      if (rest.find_first_not_of('/') == std::string_view::npos) continue;
      // relative_path() drops the leading slash, because joining with an absolute path would
      // discard home. "$HOME/Papers" with home /h gives /h/Papers.
      found = home / fs::path(std::string(rest)).relative_path();
    } else if (value.starts_with('/')) {
      found = fs::path(std::string(value));
    }
  }
  return found;
}

// A directory level of the root: missing is fine unless it was to be made.
[[nodiscard]] std::expected<void, CanvasError> check_level(const fs::path& dir, bool create) {
  if (create) {
    // An entry that already exists is no error yet; the status check below decides whether it is a
    // directory.
    if (auto made = dovek_fs::file::make_dir(dir);
        !made && made.error().kind() != dovek_fs::io::ErrorKind::AlreadyExists)
      return std::unexpected(file_error(made.error()));
  }
  // Links are not followed, so a link to a directory fails the S_ISDIR test and gives
  // LibraryUnavailable.
  auto st = dovek_fs::file::symlink_status(dir);
  if (!st) {
    if (is_not_found(st.error()) && !create) return {};
    return std::unexpected(file_error(st.error()));
  }
  if (!S_ISDIR(st->st_mode)) return std::unexpected(CanvasError{CanvasError::LibraryUnavailable{}});
  return {};
}

// Modified compares seconds first and nanoseconds second, which orders times correctly only while
// nanoseconds stay below one second. The range check also makes the cast to uint32_t lossless.
[[nodiscard]] std::expected<Modified, CanvasError> modified_of(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000)
    return std::unexpected(
        file_error(IoError::custom(dovek_fs::io::ErrorKind::InvalidData, "invalid modification time")));
  return Modified{.seconds = static_cast<int64_t>(st.st_mtim.tv_sec),
                  .nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

// The newest change under the visual folder: the top level, then only public, assets and src,
// and below those every directory; hidden names, links and other entries are passed over.
[[nodiscard]] std::expected<Modified, CanvasError> latest_change(const fs::path& folder, Modified latest) {
  // The visiting order does not matter, since only the maximum is kept. The caller passes the time
  // of canvas.json as the starting value, so that is the answer when nothing newer is found.
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    const bool top = dir == folder;
    auto names = dovek_fs::file::entry_names(dir);
    if (!names) return std::unexpected(file_error(names.error()));
    for (const auto& name : *names) {
      if (name.starts_with('.')) continue;
      fs::path entry = dir / name;
      auto st = dovek_fs::file::symlink_status(entry);
      // An entry that cannot be examined, or that vanished since the listing, fails the whole
      // walk; scan() then counts the visual as skipped.
      if (!st) return std::unexpected(file_error(st.error()));
      // Only regular files contribute a time. A directory's own time is ignored, so deleting a
      // file does not make a visual look newer.
      if (S_ISREG(st->st_mode)) {
        auto m = modified_of(*st);
        if (!m) return std::unexpected(m.error());
        latest = std::max(latest, *m);
      } else if (S_ISDIR(st->st_mode)) {
        // The name filter holds for the first level only: src/lib/x.js counts, while lib/x.js does
        // not.
        if (top && !(dovek_text::is_valid_utf8(name) && (name == "public" || name == "assets" || name == "src")))
          continue;
        stack.push_back(std::move(entry));
      }
    }
  }
  return latest;
}

// Refuses components with which root / component would name the root itself or something outside
// it.
bool is_plain_name(const fs::path& component) {
  auto text = component.native();
  return !text.empty() && text != "." && text != ".." && text != "/";
}

}  // namespace

std::optional<fs::path> documents_folder(const dovek_env::Environment& env) {
  // A relative value is not an error; it is ignored and the next source is tried. An absolute one
  // works even without a home.
  if (auto dir = env.get("XDG_DOCUMENTS_DIR"); dir && dir->starts_with('/')) return fs::path(std::string(*dir));
  const auto& home = env.home();
  if (!home) return std::nullopt;
  fs::path config = *home / ".config";
  if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) config = fs::path(std::string(*xdg));
  // A file that cannot be read, or that has no usable line, falls through to the default below.
  if (auto text = dovek_fs::file::read_regular_file(config / "user-dirs.dirs", {.max_bytes = 64 * 1024})) {
    if (auto found = user_dirs_documents(*text, *home)) return found;
  }
  return *home / "Documents";
}

std::string library_key(std::string_view endpoint, std::string_view account) {
  std::string text(endpoint);
  // The NUL keeps the two parts apart: without it ("ea", "") and ("e", "a") would hash the same
  // text. The hex digest also has a fixed length and no slashes, so it can serve as a folder name
  // and a lock file name.
  text.push_back('\0');
  text += account;
  return dovek_formats::sha256_hex(text);
}

std::string_view starter_file(protocol::Format format) {
  switch (format) {
    case protocol::Format::Explainer:
      return "src/App.tsx";
    case protocol::Format::Canvas:
      return "diagram.json";
    case protocol::Format::Note:
      return "note.md";
  }
  // Reached only for a value that matches no enumerator. Leaving out a default label lets
  // compilers warn when a new format is not handled above.
  return "src/App.tsx";
}

// Has three outcomes that scan() tells apart: an empty optional when canvas.json is absent, which
// marks an ordinary folder and is passed over silently; an error when the file is there but
// unusable, which raises the skipped count; and an Item otherwise.
std::expected<std::optional<Item>, CanvasError> read_item(const fs::path& folder, bool latest) {
  const fs::path file = folder / "canvas.json";
  auto st = dovek_fs::file::symlink_status(file);
  if (!st) {
    if (is_not_found(st.error())) return std::optional<Item>{};
    return std::unexpected(file_error(st.error()));
  }
  if (!S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) > kMaxMetadataBytes)
    return std::unexpected(invalid_metadata());
  auto fd = dovek_fs::file::open_regular(file);
  if (!fd) return std::unexpected(file_error(fd.error()));
  // The file may have grown since the status call, so the limit is tested again on the bytes read.
  // Asking for one byte more than the limit tells an oversized file from one of exactly 16384
  // bytes, which is accepted.
  auto text = dovek_fs::file::read_at_most(*fd, kMaxMetadataBytes + 1);
  if (!text) return std::unexpected(file_error(text.error()));
  if (text->size() > kMaxMetadataBytes) return std::unexpected(invalid_metadata());
  if (!dovek_text::is_valid_utf8(*text))
    return std::unexpected(
        file_error(IoError::custom(dovek_fs::io::ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  auto meta = read_metadata(*text, folder);
  // The format is dereferenced below and later selects the starter file, so metadata without one
  // counts as invalid.
  if (!meta || !meta->format) return std::unexpected(invalid_metadata());
  auto m = modified_of(*st);
  if (!m) return std::unexpected(m.error());
  if (latest) {
    auto newest = latest_change(folder, *m);
    if (!newest) return std::unexpected(newest.error());
    m = *newest;
  }
  return Item{.id = std::move(meta->id),
              .title = std::move(meta->title),
              .path = folder,
              .format = *meta->format,
              .project = std::move(meta->project),
              .chat = std::move(meta->chat),
              .modified = *m};
}

std::expected<std::shared_ptr<Library>, CanvasError> Library::create(
    std::string_view endpoint, std::string_view account, const fs::path& state_root, const dovek_env::Environment& env,
    const shell_process::ToolchainHostFactory& make_host) {
  auto documents = documents_folder(env);
  if (!documents) return std::unexpected(CanvasError{CanvasError::LibraryUnavailable{}});
  // The shell manager gets its environment and toolchain before it is handed to the CanvasManager,
  // because it is moved there and must not be used here afterwards.
  auto shell = shell_process::ShellProcessManager::without_session();
  shell->set_base_environment(env.variables());
  auto configured = make_host ? shell->configure_norv(state_root, make_host) : shell->configure_norv(state_root);
  if (!configured) return std::unexpected(CanvasError{CanvasError::Dependency{configured.error().message()}});
  auto manager = std::make_shared<CanvasManager>(std::nullopt, std::move(shell));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Library>(
      new Library(state_root, std::move(*documents), library_key(endpoint, account), std::move(manager)));
}

std::expected<fs::path, CanvasError> Library::root(bool create) const {
  if (create) {
    std::error_code ec;
    // This call follows links, so the documents folder may itself be a link; the stricter checks
    // begin one level beneath it.
    fs::create_directories(documents_, ec);
    if (ec) return std::unexpected(file_error(IoError::from_errno(ec.value())));
  }
  fs::path dir = documents_;
  // Going from the top down, a link or file at one level stops the loop before anything is created
  // beneath it.
  for (const fs::path& level : {fs::path("Velmora"), fs::path("Visuals"), fs::path(key_)}) {
    dir /= level;
    if (auto ok = check_level(dir, create); !ok) return std::unexpected(ok.error());
  }
  return dir;
}

std::expected<Scan, CanvasError> Library::scan(bool latest) const {
  auto root_dir = root(false);
  if (!root_dir) return std::unexpected(root_dir.error());
  Scan out;
  // root(false) also succeeds for a path that does not exist yet. That case ends here as an empty
  // listing, not as an error.
  if (auto st = dovek_fs::file::status(*root_dir); !st) {
    if (is_not_found(st.error())) return out;
    return std::unexpected(file_error(st.error()));
  }
  auto names = dovek_fs::file::entry_names(*root_dir);
  if (!names) return std::unexpected(file_error(names.error()));
  auto skip = [&] {
    if (out.skipped != std::numeric_limits<uint32_t>::max()) ++out.skipped;
  };
  for (const auto& name : *names) {
    fs::path folder = *root_dir / name;
    auto st = dovek_fs::file::symlink_status(folder);
    if (!st) {
      skip();
      continue;
    }
    // Plain files, links and hidden folders are passed over without being counted as skipped.
    if (!S_ISDIR(st->st_mode) || dovek_text::lossy_utf8(name).starts_with('.')) continue;
    auto item = read_item(folder, latest);
    if (!item) {
      skip();
      continue;
    }
    if (*item) out.items.push_back(std::move(**item));
  }
  // The id and then the path break ties, so the result does not depend on the order in which
  // entry_names() lists folders. The path is what separates copies that share both time and id.
  std::ranges::stable_sort(out.items, [](const Item& a, const Item& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    if (a.id != b.id) return a.id < b.id;
    return a.path < b.path;
  });
  return out;
}

std::expected<std::optional<Item>, CanvasError> Library::resolve(std::string_view id) const {
  auto listed = scan(false);
  if (!listed) return std::unexpected(listed.error());
  std::optional<Item> found;
  for (auto& item : listed->items) {
    if (item.id != id) continue;
    // The loop runs on after the first match so that a second folder with the same id is noticed;
    // stopping early would silently pick one of the copies.
    if (found) return std::unexpected(CanvasError{CanvasError::ChangedIdentity{}});
    found = std::move(item);
  }
  return found;
}

// Narrows step by step: below the root, a plain first component, a folder free of links, readable
// metadata, then an exact match with the starter file. A path that does not qualify gives none,
// while a failing file operation gives an error. For root/grid/diagram.json and format Canvas,
// `first` is grid and `candidate` equals the path itself.
std::expected<std::optional<fs::path>, CanvasError> Library::source_file(const fs::path& path) const {
  auto root_dir = root(false);
  if (!root_dir) return std::unexpected(root_dir.error());
  if (!dovek_fs::path::starts_with_components(path, *root_dir)) return std::optional<fs::path>{};
  auto rest = path.lexically_relative(*root_dir);
  if (rest.empty() || rest.begin() == rest.end()) return std::optional<fs::path>{};
  const fs::path first = *rest.begin();
  if (!is_plain_name(first)) return std::optional<fs::path>{};
  const fs::path folder = *root_dir / first;
  // A link anywhere in the path makes the resolved form differ from the spelled one. The
  // comparison covers the documents path too, not just the visual's folder.
  auto canonical = dovek_fs::file::real_path(folder);
  if (!canonical) return std::unexpected(file_error(canonical.error()));
  if (!dovek_fs::path::same_components(*canonical, folder)) return std::optional<fs::path>{};
  auto item = read_item(folder, false);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::optional<fs::path>{};
  const fs::path candidate = folder / std::string(starter_file((*item)->format));
  if (!dovek_fs::path::same_components(path, candidate)) return std::optional<fs::path>{};
  // Checked again for the file, since a real folder can still hold a link under the starter name.
  auto real = dovek_fs::file::real_path(candidate);
  if (!real) return std::unexpected(file_error(real.error()));
  if (!dovek_fs::path::same_components(*real, candidate)) return std::optional<fs::path>{};
  return std::optional<fs::path>(candidate);
}

std::expected<Item, CanvasError> Library::register_copy(std::string_view id, std::string_view folder_name) const {
  const fs::path locks = state_root_ / "visual-locks";
  if (auto made = dovek_fs::atomic::ensure_private_dir(locks); !made) return std::unexpected(file_error(made.error()));
  // Held to the end, on every path: id changes of one library never interleave.
  auto lock = dovek_fs::lock::lock_exclusive(locks / key_);
  if (!lock) return std::unexpected(file_error(lock.error()));

  // Scanning under the lock shows what an earlier holder changed. If two callers register the same
  // copy of a pair, the second finds one folder left with the id and gets ChangedIdentity.
  auto listed = scan(false);
  if (!listed) return std::unexpected(listed.error());
  // The pointers refer into listed->items, which must not be modified while they are in use.
  std::vector<const Item*> same;
  for (const auto& item : listed->items)
    if (item.id == id) same.push_back(&item);
  // A folder that is alone with its id is not a copy, so it keeps the id and the call is refused.
  if (same.size() < 2) return std::unexpected(CanvasError{CanvasError::ChangedIdentity{}});
  auto named = std::ranges::find_if(same, [&](const Item* i) { return i->path.filename().native() == folder_name; });
  if (named == same.end()) return std::unexpected(CanvasError{CanvasError::ChangedIdentity{}});
  const fs::path folder = (*named)->path;

  // Both the folder and the root are resolved before they are compared, so a link above the root
  // is tolerated here, unlike in source_file(). The folder must still sit directly inside the
  // root.
  auto canonical = dovek_fs::file::real_path(folder);
  if (!canonical) return std::unexpected(file_error(canonical.error()));
  auto root_dir = root(false);
  if (!root_dir) return std::unexpected(root_dir.error());
  auto canonical_root = dovek_fs::file::real_path(*root_dir);
  if (!canonical_root) return std::unexpected(file_error(canonical_root.error()));
  auto parent = dovek_fs::path::parent(*canonical);
  if (!parent || !dovek_fs::path::same_components(*parent, *canonical_root))
    return std::unexpected(CanvasError{CanvasError::OutsideWorkspace{}});

  auto st = dovek_fs::file::symlink_status(folder / "canvas.json");
  if (!st) return std::unexpected(file_error(st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(CanvasError{CanvasError::OutsideWorkspace{}});
  auto text = dovek_fs::file::read_regular_file(folder / "canvas.json",
                                                {.max_bytes = kMaxMetadataBytes, .follow_links = false});
  if (!text) return std::unexpected(file_error(text.error()));
  auto checked = protocol::metadata(*text, folder);
  if (!checked) return std::unexpected(checked.error());
  // The lock holds back other registrations, not other programs that edit the file, so the id is
  // compared again on freshly read text just before the rewrite.
  if (checked->id != id) return std::unexpected(CanvasError{CanvasError::ChangedIdentity{}});

  auto rewritten = rewrite_identity(folder, id);
  if (!rewritten) {
    // The failure arrives as text, so this case is recognised by comparing with kForeignIdentity;
    // other messages are passed on inside a File error.
    if (rewritten.error().message == kForeignIdentity)
      return std::unexpected(CanvasError{CanvasError::ChangedIdentity{}});
    return std::unexpected(
        file_error(IoError::custom(dovek_fs::io::ErrorKind::Other, std::move(rewritten.error().message))));
  }
  // Read back from disk, so the returned Item carries the new id as it was stored. A missing
  // canvas.json, normally no error, is one at this point.
  auto item = read_item(folder, false);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(invalid_metadata());
  return std::move(**item);
}

}  // namespace dovek_tools::canvas::library
