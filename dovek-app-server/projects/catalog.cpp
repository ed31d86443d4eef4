/*
 * Keeps each account's projects in one JSON file that is read whole and written whole. A change
 * first validates its input, then takes the lock, reads the catalog, checks it against the stored
 * projects, edits the list in memory and writes it back. The lock is held until the function
 * returns, so no other change made through these functions can fall between the read and the
 * write. Listing takes no lock. A catalog that cannot be read stops a change before anything is
 * written over it.
 */
#include "dovek-app-server/projects/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "formats/digest.h"
#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_app_server::projects {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;
using store::StoredProject;

namespace {

ProjectError invalid(const char* text) { return ProjectError::Invalid{text}; }
ProjectError storage(IoError e) { return ProjectError::Storage{std::move(e)}; }

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Covers both control ranges and DEL: U+0085 is refused like a tab, while U+00A0 passes.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A path whose status cannot be read counts as no folder.
bool is_project_folder(const fs::path& p) {
  auto st = dovek_fs::file::status(p);
  return st && S_ISDIR(st->st_mode);
}

v1::Project to_wire(const StoredProject& p) {
  return v1::Project{
      .id = p.id, .name = p.name, .roots = p.roots, .created_at = p.created_at, .updated_at = p.updated_at};
}

std::vector<v1::Project> to_wire(const std::vector<StoredProject>& projects) {
  std::vector<v1::Project> out;
  out.reserve(projects.size());
  for (const auto& p : projects) out.push_back(to_wire(p));
  return out;
}

// The first project (in catalog order, `skip` left out) holding one of `folders` as a root.
std::optional<ProjectError> folder_conflict(const std::vector<StoredProject>& projects,
                                            const std::vector<std::string>& folders, const std::string* skip) {
  for (const auto& p : projects) {
    // An update leaves its own project out, or keeping one of its present folders would conflict
    // with itself.
    if (skip && p.id == *skip) continue;
    // Just equal paths conflict. A project on "a" and another on "a/b" can exist side by side;
    // nesting is refused within a single project by validate_folders.
    for (const auto& root : p.roots)
      for (const auto& f : folders)
        if (dovek_fs::path::same_components(root, f))
          return ProjectError::Message{"That folder already belongs to the project \u201c" + p.name + "\u201d"};
  }
  return std::nullopt;
}

// Replaces the whole catalog, so the caller must hold the lock and pass the full list, not just
// the changed project.
[[nodiscard]] std::expected<void, ProjectError> write_catalog(const fs::path& catalog,
                                                              const std::vector<StoredProject>& projects) {
  // read_catalog accepts no version but 1, so the two must change together.
  const auto bytes = store::serialize_projects_document(store::File1{.version = 1, .projects = projects});
  if (auto w = dovek_fs::atomic::atomic_write_private_detailed(catalog, bytes); !w)
    return std::unexpected(storage(w.error().error));
  return {};
}

// Absent roots become an empty list, which validate_folders then refuses with its request to add a
// folder.
std::vector<std::string> roots_of(const v1::ProjectRoots* roots) {
  return roots ? roots->paths : std::vector<std::string>{};
}

}  // namespace

namespace store {

// Hashing gives a name of fixed length, 64 hex digits and the extension, so slashes or dots in an
// account id cannot affect the path.
fs::path catalog_path(const fs::path& state_dir, std::string_view account_id) {
  return state_dir / "app-server" / "projects" / (dovek_formats::sha256_hex(account_id) + ".json");
}

std::expected<dovek_fs::file::Fd, ProjectError> lock_catalog(const fs::path& state_dir, const fs::path& catalog) {
  // Parents come before children, since each folder is made inside the one before it.
  for (const fs::path& dir : {state_dir, state_dir / "app-server", state_dir / "app-server" / "projects"}) {
    if (auto made = dovek_fs::atomic::ensure_private_dir(dir); !made) return std::unexpected(storage(made.error()));
  }
  fs::path lock = catalog;
  // The lock sits beside the catalog, "<hash>.lock" for "<hash>.json", so taking it does not
  // create the catalog, whose absence means no projects.
  lock.replace_extension(".lock");
  auto fd = dovek_fs::file::open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (!fd) return std::unexpected(storage(fd.error()));
  // Waits for as long as another holder keeps the lock; there is no timeout.
  if (auto held = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/true); !held)
    return std::unexpected(storage(held.error()));
  return std::move(*fd);
}

std::expected<std::vector<StoredProject>, ProjectError> read_catalog(const fs::path& catalog) {
  // Only a regular file is a catalog: a FIFO held open by a writer would block the read for good.
  auto fd = dovek_fs::file::open_regular(catalog);
  // A missing file is the normal state before the first project is created. Other failures to open
  // it must not look like an empty catalog, or the next creation would write over the stored
  // projects.
  if (!fd && fd.error().kind() == ErrorKind::NotFound) return std::vector<StoredProject>{};
  if (!fd) return std::unexpected(ProjectError::Read{});
  // One byte more than allowed is requested so that a file of exactly 4194304 bytes can be told
  // from a longer one.
  auto bytes = dovek_fs::file::read_at_most(*fd, kMaxCatalogBytes + 1);
  if (!bytes) return std::unexpected(ProjectError::Read{});
  if (bytes->size() > kMaxCatalogBytes) return std::unexpected(ProjectError::Read{});
  auto doc = parse_projects_document(*bytes);
  if (!doc || doc->version != 1) return std::unexpected(ProjectError::Read{});
  return std::move(doc->projects);
}

}  // namespace store

std::expected<std::string, ProjectError> validate_name(std::string_view name) {
  // Trimming comes first, so "\tab\t" is accepted as "ab" while the tab inside "a\tb" is refused
  // below.
  const std::string_view trimmed = dovek_text::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(invalid("Name the project"));
  // Counted in characters, not bytes: 120 characters of four bytes each, 480 bytes in all, still
  // fit.
  if (dovek_text::char_count(trimmed) > kMaxNameChars) return std::unexpected(invalid("That project name is too long"));
  // Steps by whole decoded characters. The bytes C2 85 are seen as U+0085 and refused, which a
  // test of single bytes could not tell from part of another character.
  for (size_t i = 0; i < trimmed.size();) {
    auto d = dovek_text::decode(trimmed, i);
    if (is_control(d.c)) return std::unexpected(invalid("That project name is not valid"));
    i += d.len;
  }
  return std::string(trimmed);
}

std::expected<std::vector<std::string>, ProjectError> validate_folders(
    const std::optional<workspace::Workspace>& workspace, const std::vector<std::string>& folders) {
  if (folders.empty()) return std::unexpected(invalid("Add a folder to the project"));
  if (folders.size() > kMaxFolders) return std::unexpected(invalid("That project has too many folders"));
  std::vector<fs::path> accepted;
  for (const auto& text : folders) {
    // The checks below work on the resolved path, so "a/../a" counts as a repeat of "a".
    auto path = workspace::resolve_existing(text);
    if (!path) {
      if (path.error().kind == workspace::WorkspaceError::Kind::Invalid)
        return std::unexpected(invalid("Choose a folder by its full path on this machine"));
      return std::unexpected(ProjectError::Workspace{path.error()});
    }
    // Admission is checked before the type, so a regular file outside the allowed folders is
    // reported as outside, not as something other than a folder.
    if (workspace && !workspace->admits(*path)) return std::unexpected(ProjectError::Workspace{workspace::outside()});
    if (!is_project_folder(*path)) return std::unexpected(invalid("A project's folders must be folders"));
    // Tested in both directions because either folder may be given first: "a" then "a/b" and "a/b"
    // then "a" both overlap, and so do equal paths.
    const bool overlaps = std::ranges::any_of(accepted, [&](const fs::path& a) {
      return dovek_fs::path::starts_with_components(*path, a) || dovek_fs::path::starts_with_components(a, *path);
    });
    if (overlaps) return std::unexpected(invalid("A project's folders cannot repeat or sit inside each other"));
    accepted.push_back(std::move(*path));
  }
  std::vector<std::string> out;
  for (const auto& p : accepted) {
    // File names on this platform can be arbitrary bytes, but the accepted folders are stored and
    // sent as text.
    if (!dovek_text::is_valid_utf8(p.native())) return std::unexpected(invalid("That folder's name is not valid text"));
    out.push_back(p.native());
  }
  return out;
}

std::expected<std::vector<v1::Project>, ProjectError> list(const CatalogScope& scope) {
  auto projects = store::read_catalog(store::catalog_path(scope.state_dir, scope.account_id));
  if (!projects) return std::unexpected(projects.error());
  return to_wire(*projects);
}

std::expected<v1::Project, ProjectError> create(const CatalogScope& scope, const v1::ProjectCreateRequest& request) {
  // Validation comes before the lock, so a bad request creates no folders and does not wait for
  // other changes.
  auto name = validate_name(request.name);
  if (!name) return std::unexpected(name.error());
  auto folders = validate_folders(scope.workspace, roots_of(request.roots ? &*request.roots : nullptr));
  if (!folders) return std::unexpected(folders.error());
  const auto catalog = store::catalog_path(scope.state_dir, scope.account_id);
  auto lock = store::lock_catalog(scope.state_dir, catalog);
  if (!lock) return std::unexpected(lock.error());
  auto projects = store::read_catalog(catalog);
  if (!projects) return std::unexpected(projects.error());
  // With 255 projects one more fits, with 256 none does. Counting under the lock keeps two
  // creations from both taking the last place.
  if (projects->size() >= kMaxProjects) return std::unexpected(invalid("This machine has too many projects"));
  if (auto conflict = folder_conflict(*projects, *folders, nullptr)) return std::unexpected(std::move(*conflict));
  auto id = dovek_formats::Uuid::v4();
  // The failed id carries no error of its own here, so it is reported as a storage failure with
  // EIO.
  if (!id) return std::unexpected(storage(IoError::from_errno(EIO)));
  // Read once so that a new project has equal creation and update times.
  const int64_t now = now_seconds();
  StoredProject made{.id = id->to_string(),
                     .name = std::move(*name),
                     .roots = std::move(*folders),
                     .created_at = now,
                     .updated_at = now};
  projects->push_back(made);
  if (auto w = write_catalog(catalog, *projects); !w) return std::unexpected(w.error());
  return to_wire(made);
}

std::expected<v1::Project, ProjectError> update(const CatalogScope& scope, const v1::ProjectUpdateRequest& request) {
  // An absent field keeps its stored value. Roots that are present but empty are not the same as
  // absent ones and are refused.
  std::optional<std::string> name;
  if (request.name) {
    auto valid = validate_name(*request.name);
    if (!valid) return std::unexpected(valid.error());
    name = std::move(*valid);
  }
  std::optional<std::vector<std::string>> folders;
  if (request.roots) {
    auto valid = validate_folders(scope.workspace, request.roots->paths);
    if (!valid) return std::unexpected(valid.error());
    folders = std::move(*valid);
  }
  const auto catalog = store::catalog_path(scope.state_dir, scope.account_id);
  auto lock = store::lock_catalog(scope.state_dir, catalog);
  if (!lock) return std::unexpected(lock.error());
  auto projects = store::read_catalog(catalog);
  if (!projects) return std::unexpected(projects.error());
  // This comes before the lookup, so a request with both an unknown id and a taken folder reports
  // the conflict, not the missing project.
  if (folders) {
    if (auto conflict = folder_conflict(*projects, *folders, &request.project_id))
      return std::unexpected(std::move(*conflict));
  }
  auto it = std::ranges::find(*projects, request.project_id, &StoredProject::id);
  if (it == projects->end()) return std::unexpected(ProjectError::Missing{});
  if (name) it->name = std::move(*name);
  if (folders) it->roots = std::move(*folders);
  // The time moves even when the request has neither a name nor roots.
  it->updated_at = now_seconds();
  const StoredProject changed = *it;
  if (auto w = write_catalog(catalog, *projects); !w) return std::unexpected(w.error());
  return to_wire(changed);
}

std::expected<std::vector<v1::Project>, ProjectError> remove(const CatalogScope& scope,
                                                             const v1::ProjectDeleteRequest& request) {
  const auto catalog = store::catalog_path(scope.state_dir, scope.account_id);
  auto lock = store::lock_catalog(scope.state_dir, catalog);
  if (!lock) return std::unexpected(lock.error());
  auto projects = store::read_catalog(catalog);
  if (!projects) return std::unexpected(projects.error());
  auto it = std::ranges::find(*projects, request.project_id, &StoredProject::id);
  if (it == projects->end()) return std::unexpected(ProjectError::Missing{});
  // Erasing keeps the order of the remaining projects, which is also the order of the reply.
  projects->erase(it);
  if (auto w = write_catalog(catalog, *projects); !w) return std::unexpected(w.error());
  return to_wire(*projects);
}

}  // namespace dovek_app_server::projects
