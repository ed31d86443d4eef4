#pragma once

// The folders a server admits, and the one check every path a client names goes through: the
// text made canonical by `resolve_existing`, then admitted or refused by `resolve_trusted_folder`.
// All of it is blocking file work: callers on the async threads run it on the blocking pool.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/paths.h"
#include "dovek-app-server/workspace/error.h"
#include "dovek-app-server/workspace/parent.h"
#include "env/environment.h"
#include "fs/io_error.h"

namespace dovek_app_server::workspace {

using parent::normalize_roots;
using parent::resolve_existing;

// A working folder for one request; a temporary one goes with its guard, folder and contents.
struct PromptCwd {
  std::filesystem::path path;
  std::shared_ptr<const void> guard;  // none for a folder that stays
};

class Workspace {
 public:
  // The folders a parent host has granted; the host replaces them later.
  struct Parent {
    std::shared_ptr<parent::ParentRoots> roots;
  };
  // One folder, and the worktrees admitted after it was made.
  struct Fixed {
    std::filesystem::path root;
    std::shared_ptr<parent::ParentRoots> extra;
  };
  // The machine's folders: configured roots, or the home folder with the trust decisions of the
  // configuration under `trust`; `scratch` is where the server makes folders of its own.
  struct Machine {
    std::vector<std::filesystem::path> roots;
    std::optional<dovek_config::paths::Paths> trust;
    std::optional<std::filesystem::path> scratch;
    dovek_env::Environment env;  // what trust targets are resolved with
  };
  using Form = std::variant<Parent, Fixed, Machine>;

  // A machine workspace without folders: it admits nothing.
  Workspace() : form_(Machine{}) {}
  explicit Workspace(Form form) : form_(std::move(form)) {}
  static Workspace parent(std::shared_ptr<parent::ParentRoots> roots) { return Workspace(Parent{std::move(roots)}); }
  // `root` made canonical; its failure as it is.
  [[nodiscard]] static std::expected<Workspace, dovek_fs::io::IoError> fixed(const std::filesystem::path& root);

  const Form& form() const { return form_; }
  const Machine* machine() const { return std::get_if<Machine>(&form_); }

  // Whether a canonical path may be used.
  bool admits(const std::filesystem::path& canonical) const;
  // Whether a fork may be given a new Git worktree here: never in a parent's list of roots,
  // always in a fixed workspace, and on the machine only where its trust decisions are kept.
  bool admits_worktrees() const;
  // The working folder of a thread being started or moved; without a cwd the machine makes a
  // fresh folder under its scratch base, which stays.
  [[nodiscard]] std::expected<std::filesystem::path, WorkspaceError> thread_cwd(
      const std::optional<std::string>& cwd) const;
  // The working folder of a one-off request; without a cwd the machine makes a temporary one.
  [[nodiscard]] std::expected<PromptCwd, WorkspaceError> prompt_cwd(const std::optional<std::string>& cwd) const;
  // A folder the server has just made; a fixed workspace admits it from now on.
  [[nodiscard]] std::expected<void, WorkspaceError> admit_created_worktree(const std::filesystem::path& path) const;
  // The roots reported to clients.
  std::vector<std::filesystem::path> root_list() const;

 private:
  Form form_;
};

inline bool resolve_trusted_folder(const Workspace& workspace, const std::filesystem::path& canonical) {
  return workspace.admits(canonical);
}

// Each path made canonical, the missing ones skipped, then normalized; any other failure as it is.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, dovek_fs::io::IoError> canonical_root(
    const std::vector<std::filesystem::path>& paths);

// A folder a request names: resolved, admitted, and a folder ("cwd must be a folder").
[[nodiscard]] std::expected<std::filesystem::path, WorkspaceError> check_working_folder(const Workspace& workspace,
                                                                                        const std::string& text);
// A repository path received as bytes: UTF-8 ("unsupported repository path"), resolved, admitted.
[[nodiscard]] std::expected<std::filesystem::path, WorkspaceError> check_repository_path(const Workspace& workspace,
                                                                                         std::string_view bytes);

// A failed file-system call as the checks report it: not found is Missing, the rest Unreadable.
WorkspaceError from_io(const dovek_fs::io::IoError& e);
WorkspaceError invalid(std::string text);
WorkspaceError outside();

}  // namespace dovek_app_server::workspace
