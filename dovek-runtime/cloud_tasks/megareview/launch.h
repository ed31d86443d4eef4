#pragma once

// The session's launcher of cloud reviews: a review snapshots the selected change, shares it with
// the service's built-in review workflow, follows the remote session and hands the findings back
// as a task notification.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents-client/wire.h"
#include "async/fwd.h"
#include "dovek-runtime/cloud_tasks/slot.h"
#include "dovek-tools/service/megareview/launcher.h"

namespace dovek_runtime::cloud_tasks::megareview {

using dovek_tools::megareview::ReviewScope;

// The scope as its debug form: `Uncommitted`, or `BaseBranch("main")`.
std::string scope_label(const ReviewScope& scope);

struct Outcome {
  enum class Kind : uint8_t { Completed, Failed, Cancelled, TimedOut, LostConnection };
  Kind kind = Kind::Failed;
  std::string message;  // the findings, or the failure
  std::string summary;  // with Completed: the delivery summary
  static Outcome of(Kind kind, std::string message = {}, std::string summary = {}) {
    return {kind, std::move(message), std::move(summary)};
  }
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The result text and summary line `RunSlot::finish` gets.
std::pair<std::string, std::string> final_texts(const Outcome& outcome, const std::string& task_id);

// Folds one event; the last agent message is kept in `last_message`.
std::optional<Outcome> observe_event(const dovek_agents_client::wire::Event& event, const std::string& label,
                                     std::optional<std::string>& last_message);

struct RunTask {
  ReviewScope scope;
  ActiveRun run;
  std::vector<std::string> untracked;
  std::string label;
  std::shared_ptr<RunSlot> slot;
};

[[nodiscard]] dovek_async::Async<void> run_task(RunTask task);

class MegareviewController final : public dovek_tools::megareview::MegareviewLauncher {
 public:
  explicit MegareviewController(std::shared_ptr<RunSlot> slot) : slot_(std::move(slot)) {}

  [[nodiscard]] dovek_async::Async<std::expected<dovek_tools::megareview::LaunchedRun, std::string>> launch(
      dovek_tools::megareview::MegareviewRequest request,
      dovek_execution_contracts::cancel::CancelToken cancel) const override;
  [[nodiscard]] std::expected<std::string, std::string> status() const override;
  [[nodiscard]] std::expected<std::string, std::string> stop() const override;

 private:
  std::shared_ptr<RunSlot> slot_;
};

}  // namespace dovek_runtime::cloud_tasks::megareview
