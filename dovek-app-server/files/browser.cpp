/*
 * Serves folder listings, new folders and file contents to clients. The three entry points that
 * take a client's path go in one order: resolve it to an existing path, ask the workspace whether
 * it admits the result, and only then touch the file system. Listing and creating both end in the
 * same directory walk, which expects a folder already checked. Turning a file view into its wire
 * form is a separate last step.
 */
#include "dovek-app-server/files/browser.h"

#include <sys/stat.h>

#include <algorithm>

#include "fs/entry.h"
#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_app_server::files {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;
using workspace::WorkspaceError;

namespace {

// A status that fails counts as no folder, so the callers answer with their "must be a folder"
// text and not with an I/O error.
bool is_listable_folder(const fs::path& p) {
  auto st = dovek_fs::file::status(p);
  return st && S_ISDIR(st->st_mode);
}

v1::DirectoryEntryKind entry_kind(mode_t mode) {
  if (S_ISDIR(mode)) return v1::DirectoryEntryKind::Directory;
  if (S_ISLNK(mode)) return v1::DirectoryEntryKind::Symlink;
  return v1::DirectoryEntryKind::File;
}

// Only regular files report a size; st_size of a folder or link says nothing about content a
// client could read.
uint64_t entry_size(const struct stat& st) { return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0; }

// A link the workspace admits takes its target's kind and size; any other stays a link of size 0.
v1::DirectoryEntry link_entry(const workspace::Workspace& workspace, std::string name, const fs::path& full) {
  v1::DirectoryEntry entry{.name = std::move(name), .kind = v1::DirectoryEntryKind::Symlink, .size = 0};
  // The check is made on the resolved target, not on the link's own path, which lies inside the
  // workspace even when the link leads out of it. A dangling link fails to resolve and keeps the
  // defaults.
  auto target = workspace::resolve_existing(dovek_fs::path::path_to_text(full));
  if (!target || !workspace.admits(*target)) return entry;
  auto st = dovek_fs::file::status(*target);
  if (!st) return entry;
  entry.kind = entry_kind(st->st_mode);
  entry.size = entry_size(*st);
  return entry;
}

bool one_component(const std::string& name) {
  // The limit counts bytes, not characters. The backslash is refused along with the slash, and the
  // explicit length 3 below keeps the leading NUL in the searched set; without it the literal
  // would end there and be empty.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("\0/\\", 3)) == std::string::npos;
}

}  // namespace

std::expected<v1::DirectoryListing, WorkspaceError> listing(const workspace::Workspace& workspace,
                                                            const fs::path& folder) {
  auto reader = dovek_fs::file::DirReader::open(folder);
  if (!reader) return std::unexpected(workspace::from_io(reader.error()));
  v1::DirectoryListing out;
  size_t budget = 0;
  for (;;) {
    auto next = reader->next();
    if (!next) return std::unexpected(workspace::from_io(next.error()));
    if (!*next) break;
    // Tested once a further entry is known to exist, so a folder of exactly 5000 is not marked
    // truncated. The entry that crosses the name budget is still listed: names of 200 bytes cost
    // 224 each, 3510 of them make 786240, and the 3511th brings the sum to 786464 and ends the
    // walk.
    if (out.entries.size() >= kMaxEntries || budget > kNameBudget) {
      out.truncated = true;
      break;
    }
    std::string name = std::move((*next)->name);
    // Wire strings must be UTF-8, so such a name is left out. It costs no budget and does not set
    // truncated.
    if (!dovek_text::is_valid_utf8(name)) continue;
    const fs::path full = folder / name;
    auto st = dovek_fs::file::symlink_status(full);
    // An entry can vanish between the directory read and this call; it is skipped so that the rest
    // is still listed.
    if (!st) continue;
    // Taken before the name is moved into the entry below.
    const size_t cost = name.size() + 24;
    if (S_ISLNK(st->st_mode)) {
      out.entries.push_back(link_entry(workspace, std::move(name), full));
    } else {
      out.entries.push_back(
          v1::DirectoryEntry{.name = std::move(name), .kind = entry_kind(st->st_mode), .size = entry_size(*st)});
    }
    budget += cost;
  }
  // Sorting comes after the cut, so a truncated listing holds the entries the directory gave
  // first, not the first by name.
  std::ranges::stable_sort(out.entries, {}, &v1::DirectoryEntry::name);
  out.path = dovek_fs::path::path_to_text(folder);
  // A parent is offered only when the client could list it too. The component comparison covers a
  // folder that is its own parent, such as the file system root.
  if (auto up = dovek_fs::path::parent(folder);
      up && !up->empty() && !dovek_fs::path::same_components(*up, folder) && workspace.admits(*up))
    out.parent = dovek_fs::path::path_to_text(*up);
  return out;
}

std::expected<v1::DirectoryListing, WorkspaceError> list(const workspace::Workspace& workspace,
                                                         const std::string& path) {
  auto folder = workspace::resolve_existing(path);
  if (!folder) return std::unexpected(folder.error());
  if (!workspace.admits(*folder)) return std::unexpected(workspace::outside());
  if (!is_listable_folder(*folder)) return std::unexpected(workspace::invalid("path must be a folder"));
  return listing(workspace, *folder);
}

std::expected<v1::DirectoryListing, WorkspaceError> create(const workspace::Workspace& workspace,
                                                           const std::string& parent, const std::string& name) {
  auto folder = workspace::resolve_existing(parent);
  if (!folder) return std::unexpected(folder.error());
  if (!workspace.admits(*folder)) return std::unexpected(workspace::outside());
  if (!is_listable_folder(*folder)) return std::unexpected(workspace::invalid("parent must be a folder"));
  if (!one_component(name)) return std::unexpected(workspace::invalid("folder name must be one path component"));
  // The folder is already resolved and the name is a single component, so the joined path needs no
  // second admission check.
  const fs::path made = *folder / name;
  if (auto r = dovek_fs::file::make_dir(made); !r) {
    if (r.error().kind() == dovek_fs::io::ErrorKind::AlreadyExists)
      return std::unexpected(workspace::invalid("a file or folder with that name already exists"));
    return std::unexpected(WorkspaceError{.kind = WorkspaceError::Kind::Unreadable, .detail = r.error().message()});
  }
  return listing(workspace, made);
}

std::expected<dovek_file_view::FileView, WorkspaceError> read(
    const workspace::Workspace& workspace, const std::string& path,
    const std::optional<dovek_file_view::ImageCursor>& cursor) {
  auto file = workspace::resolve_existing(path);
  if (!file) return std::unexpected(file.error());
  if (!workspace.admits(*file)) return std::unexpected(workspace::outside());
  // The kind of file is not checked here; whatever the viewer refuses comes back as a File error
  // with its message.
  auto view = dovek_file_view::read(*file, cursor);
  if (!view)
    return std::unexpected(WorkspaceError{.kind = WorkspaceError::Kind::File, .detail = view.error().message()});
  return std::move(*view);
}

v1::FileContent to_wire(dovek_file_view::FileView view) {
  v1::FileContent out;
  out.path = std::move(view.path);
  out.size = view.size;
  // The bodies are taken by mutable reference so that text and image data are moved, not copied. A
  // body type without an overload here fails to compile.
  struct Visit {
    v1::FileContent& out;
    void operator()(dovek_file_view::TextBody& t) const {
      auto& body = out.set_text();
      body.text = std::move(t.text);
      body.truncated = t.truncated;
    }
    void operator()(dovek_file_view::BinaryBody&) const { out.set_binary(); }
    void operator()(dovek_file_view::ImagePage& p) const {
      auto& body = out.set_image();
      body.data = std::move(p.data);
      body.media_type = std::move(p.media_type);
      body.sha256 = std::move(p.sha256);
      body.next_offset = p.next_offset;
    }
  };
  std::visit(Visit{out}, view.body);
  return out;
}

}  // namespace dovek_app_server::files
