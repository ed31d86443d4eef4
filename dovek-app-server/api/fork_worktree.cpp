/*
 * Turns a source folder into a fresh checkout by driving the git program, and reports each failure
 * as a WorktreeError. An offered path is only a proposal: create takes it back as its destination
 * and checks it anew. It settles the name, repository, revision and pool location before it makes
 * any folder, then adds the worktree and verifies where the result really lies. Paths are resolved
 * to canonical form before they are compared, because the comparisons work on components and do
 * not look at the disk.
 */
#include "dovek-app-server/api/fork_worktree.h"

#include <sys/stat.h>

#include "env/environment.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_app_server::api::fork_worktree {

namespace fs = std::filesystem;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

namespace {

WorktreeError refusal(const char* text) { return WorktreeError::Message{text}; }
WorktreeError io(IoError e) { return WorktreeError::Io{std::move(e)}; }

// The pool and each of its ancestors, nearest first, until one exists.
std::optional<fs::path> nearest_existing(const fs::path& pool) {
  std::optional<fs::path> p = pool;
  while (p) {
    // A failed status of whatever kind counts as absent. A relative pool with no existing part
    // runs out of parents and ends as none.
    if (dovek_fs::file::status(*p)) return p;
    p = dovek_fs::path::parent(*p);
  }
  return std::nullopt;
}

// Creates `dir` and its missing ancestors, each with the ordinary mode less the umask.
[[nodiscard]] std::expected<void, IoError> make_dirs(const fs::path& dir) {
  // This status follows links, so a link to a directory passes here; create checks for links
  // itself once the pool exists.
  if (auto st = dovek_fs::file::status(dir); st) {
    if (S_ISDIR(st->st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  // Recursion goes up first, so folders are made from the outermost inwards. The empty parent of a
  // one-component relative path ends it.
  if (auto parent = dovek_fs::path::parent(dir); parent && !parent->empty()) {
    if (auto r = make_dirs(*parent); !r) return r;
  }
  auto made = dovek_fs::file::make_dir(dir);
  // Another process may have made the folder since the status above; that is success as long as it
  // is a directory.
  if (!made && made.error().kind() == ErrorKind::AlreadyExists) {
    if (auto st = dovek_fs::file::status(dir); st && S_ISDIR(st->st_mode)) return {};
  }
  return made;
}

// The destination's last component when it names a worktree of the pool: a UUID, directly in it.
std::optional<std::string> worktree_name(const fs::path& pool, const fs::path& destination) {
  auto name = dovek_fs::path::file_name(destination);
  if (!name || !dovek_text::is_valid_utf8(*name) || !dovek_formats::Uuid::parse(*name)) return std::nullopt;
  // Rejoining the name to the pool rejects deeper or foreign paths: pool/x/UUID has a valid last
  // component but differs from pool/UUID.
  if (!dovek_fs::path::same_components(pool / *name, destination)) return std::nullopt;
  return name;
}

// The components of `path` after those of `top`; none when it does not lie there.
std::optional<fs::path> relative_to(const fs::path& path, const fs::path& top) {
  if (!dovek_fs::path::starts_with_components(path, top)) return std::nullopt;
  auto all = dovek_fs::path::components(path);
  // With top /r and path /r/a/b this leaves a/b; when both are equal the result is an empty path,
  // not none.
  size_t skip = dovek_fs::path::components(top).size();
  fs::path rest;
  for (size_t i = skip; i < all.size(); ++i) rest /= all[i];
  return rest;
}

}  // namespace

std::string WorktreeError::to_string() const {
  // One overload for each alternative, so a new alternative without a sentence does not compile.
  struct Text {
    std::string operator()(const Message& e) const { return e.text; }
    std::string operator()(const Io& e) const { return "Could not access Git workspace: " + e.error.message(); }
    std::string operator()(const Setup& e) const {
      return "Git worktree setup failed; any checkout at " + dovek_fs::path::path_to_text(e.destination) +
             " was retained. Inspect it before using git worktree remove.";
    }
  };
  return std::visit(Text{}, v_);
}

namespace {

dovek_process::git::Command git_in(const fs::path& folder, const std::vector<std::string>& args,
                                   const dovek_env::Environment& env) {
  std::vector<std::string> all = {"-C", folder.native()};
  all.insert(all.end(), args.begin(), args.end());
  return {.args = std::move(all), .env = env, .search = dovek_process::Search::Path, .own_process_group = false};
}

}  // namespace

std::expected<GitOutput, IoError> run_git(const fs::path& folder, const std::vector<std::string>& args,
                                          const dovek_env::Environment& env) {
  auto ran = dovek_process::git::run_blocking(git_in(folder, args, env));
  // Only a failure to run git is an error here. A non-zero exit comes back as ordinary output, so
  // callers must look at its status.
  if (!ran) return std::unexpected(ran.error().error);
  return std::move(*ran);
}

std::expected<std::optional<fs::path>, WorktreeError> git_toplevel(const fs::path& folder,
                                                                   const dovek_env::Environment& env) {
  auto git = dovek_process::git::repository_top_blocking(git_in(folder, {}, env));
  if (!git) {
    // Being outside a repository and having no git program both become an empty optional; other
    // failures stay errors, so callers must test both layers.
    if (git.error().kind == dovek_process::git::TopFailure::Kind::Outside) return std::nullopt;
    if (git.error().run.error.kind() == ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(io(git.error().run.error));
  }
  if (!dovek_text::is_valid_utf8(*git)) return std::unexpected(refusal("Git path is not valid UTF-8"));
  // Git ends the path with a line break, which would otherwise become part of the name.
  auto top = dovek_fs::file::real_path(fs::path(std::string(dovek_text::trim_end_line_breaks(*git))));
  if (!top) return std::unexpected(io(top.error()));
  return std::move(*top);
}

std::expected<std::optional<fs::path>, WorktreeError> offer(const fs::path& folder, const fs::path& pool,
                                                            const dovek_env::Environment& env) {
  auto top = git_toplevel(folder, env);
  // Passes on both an error and the empty result unchanged.
  if (!top || !*top) return top;
  auto id = dovek_formats::Uuid::v4();
  if (!id) return std::unexpected(io(IoError::custom(ErrorKind::Other, id.error().message)));
  return pool / id->to_string();
}

std::expected<fs::path, WorktreeError> create(const fs::path& source, const fs::path& pool, const fs::path& destination,
                                              const dovek_env::Environment& env) {
  // Purely a check of the path's text, so a bad destination is refused before git runs.
  auto name = worktree_name(pool, destination);
  if (!name) return std::unexpected(refusal("Invalid worktree destination"));

  auto top = git_toplevel(source, env);
  if (!top) return std::unexpected(top.error());
  if (!*top) return std::unexpected(refusal("This folder is not in a Git repository"));

  // The top is canonical, so a source reached through a link must be resolved too or it would seem
  // to lie outside.
  auto canonical_source = dovek_fs::file::real_path(source);
  if (!canonical_source) return std::unexpected(io(canonical_source.error()));
  auto relative = relative_to(*canonical_source, **top);
  if (!relative) return std::unexpected(refusal("Working directory is outside the repository"));

  // Fails in a repository without commits. The worktree is later added at the revision read here,
  // even if HEAD moves in between.
  auto head = run_git(**top, {"rev-parse", "--verify", "HEAD^{commit}"}, env);
  if (!head) return std::unexpected(io(head.error()));
  if (!head->status.success())
    return std::unexpected(refusal("Commit the repository's first revision before creating a worktree"));
  if (!dovek_text::is_valid_utf8(head->out)) return std::unexpected(refusal("Invalid Git revision"));
  std::string revision(dovek_text::trim_ascii_space(head->out));

  // The pool may not exist yet and git needs a real folder to start in, so the nearest existing
  // ancestor is asked. This comes before make_dirs so that a pool inside a repository is refused
  // without leaving folders there.
  auto existing = nearest_existing(pool);
  if (!existing) return std::unexpected(refusal("Invalid worktree pool"));
  auto pool_repo = git_toplevel(*existing, env);
  if (!pool_repo) return std::unexpected(pool_repo.error());
  if (*pool_repo) return std::unexpected(refusal("Worktree storage must be outside Git repositories"));

  if (auto made = make_dirs(pool); !made) return std::unexpected(io(made.error()));
  auto canonical_pool = dovek_fs::file::real_path(pool);
  if (!canonical_pool) return std::unexpected(io(canonical_pool.error()));
  auto pool_entry = dovek_fs::file::symlink_status(pool);
  if (!pool_entry) return std::unexpected(io(pool_entry.error()));
  // A link anywhere along the pool's path makes the resolved components differ from those given.
  if (!dovek_fs::path::same_components(*canonical_pool, pool) || S_ISLNK(pool_entry->st_mode))
    return std::unexpected(refusal("Worktree storage must be a canonical directory"));

  // Does not follow links, so even a dangling link counts as taken.
  if (dovek_fs::file::symlink_status(destination))
    return std::unexpected(refusal("Worktree destination already exists"));

  std::string branch = "fork/" + *name;
  // The hook setting applies to this one command and leaves the repository's configuration alone.
  // Git refuses if the branch exists already.
  auto added = run_git(
      **top, {"-c", "core.hooksPath=/dev/null", "worktree", "add", "-b", branch, destination.native(), revision}, env);
  if (!added) return std::unexpected(io(added.error()));
  if (!added->status.success()) return std::unexpected(WorktreeError::Setup{destination});

  // The source folder may be untracked and so missing from the revision; that is reported as Setup
  // with the checkout left in place.
  fs::path working = destination / *relative;
  if (auto st = dovek_fs::file::status(working); !st || !S_ISDIR(st->st_mode))
    return std::unexpected(WorktreeError::Setup{destination});
  auto canonical_working = dovek_fs::file::real_path(working);
  if (!canonical_working) return std::unexpected(io(canonical_working.error()));
  auto canonical_destination = dovek_fs::file::real_path(destination);
  if (!canonical_destination) return std::unexpected(io(canonical_destination.error()));
  // A link committed in the repository could lead the working folder out of the new checkout, so
  // the resolved paths are compared.
  if (!is_within(*canonical_working, *canonical_destination)) return std::unexpected(WorktreeError::Setup{destination});
  return std::move(*canonical_working);
}

// A path is within itself, and /a/bc is not within /a/b.
bool is_within(const fs::path& path, const fs::path& root) {
  return dovek_fs::path::starts_with_components(path, root);
}

}  // namespace dovek_app_server::api::fork_worktree
