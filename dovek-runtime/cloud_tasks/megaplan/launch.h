#pragma once

// The session's launcher of the runs that share the megaplan slot: remote planning (megaplan) and
// bounded coding tasks (cloud_task). A launch checks the request and its repositories, claims the
// slot and starts the run detached; its result comes back later as a task notification.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-runtime/cloud_tasks/slot.h"
#include "dovek-tools/service/megaplan/launcher.h"

namespace dovek_runtime::cloud_tasks::megaplan {

// A repository captured and uploaded from this machine.
struct LocalSource {
  std::string name;
  std::filesystem::path path;
  std::vector<std::string> untracked;
  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};

// A repository the service clones itself.
struct RepoSpec {
  std::string name;
  std::string url;
  std::optional<std::string> branch;
  std::optional<std::string> checkout_sha;
  std::optional<std::string> path;
  friend bool operator==(const RepoSpec&, const RepoSpec&) = default;
};

namespace repos {
// The spec without credentials, SSH forms rewritten to https.
RepoSpec resolve(std::string name, std::string_view spec);
// An http(s) URL without its user name and password; anything else as it is.
std::string redact_url(std::string_view url);
// "~" and "~/..." under `home`; anything else as it is.
std::string expand_home(std::string_view path, const std::optional<std::filesystem::path>& home);
}  // namespace repos

// What the run task of one launch works from.
struct RunTask {
  ActiveRun run;
  std::string run_id;
  std::string base_url;
  std::vector<RepoSpec> repos;
  std::vector<LocalSource> local_sources;
  std::string request;
  std::shared_ptr<RunSlot> slot;
};

// The checks of a launch before anything is claimed: the local sources and the remote
// repositories, or the error text.
struct CheckedRepos {
  std::vector<LocalSource> local;
  std::vector<RepoSpec> remote;
  std::string names;  // the display names, joined by ", "
};
[[nodiscard]] std::expected<CheckedRepos, std::string> check_repos(
    const std::optional<std::vector<dovek_tools::megaplan::MegaplanRepoArg>>& repos, const std::filesystem::path& cwd,
    const std::optional<std::filesystem::path>& home);

class MegaplanController final : public dovek_tools::megaplan::MegaplanLauncher {
 public:
  explicit MegaplanController(std::shared_ptr<RunSlot> slot) : slot_(std::move(slot)) {}

  [[nodiscard]] dovek_async::Async<std::expected<dovek_tools::megaplan::LaunchedRun, std::string>> launch(
      dovek_tools::megaplan::RunLaunchRequest request,
      dovek_execution_contracts::cancel::CancelToken cancel) const override;
  [[nodiscard]] std::expected<std::string, std::string> status(dovek_tools::megaplan::RunKind kind) const override;
  [[nodiscard]] std::expected<std::string, std::string> stop(dovek_tools::megaplan::RunKind kind) const override;

 private:
  std::shared_ptr<RunSlot> slot_;
};

CloudTaskKind kind_of(dovek_tools::megaplan::RunKind kind);

}  // namespace dovek_runtime::cloud_tasks::megaplan
