#pragma once

// The session's launcher of cloud runs, shared by megaplan and cloud_task: only the main
// interactive session has one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-tools/service/megaplan/args.h"
#include "execution-contracts/cancel.h"

namespace dovek_tools::megaplan {

// The kind of run a call is about: megaplan's planning runs or cloud_task's coding tasks.
enum class RunKind : uint8_t { Planning = 0, CloudTask = 1 };

// What a launch answers: the run's task identifier and a message for the model.
struct LaunchedRun {
  std::string task_id;
  std::string message;
};

struct RunLaunchRequest {
  std::string request;
  std::optional<std::vector<MegaplanRepoArg>> repos;  // as the model gave them
  RunKind kind = RunKind::Planning;
};

// Each operation answers its value or an error text, which reaches the model unchanged.
class MegaplanLauncher {
 public:
  virtual ~MegaplanLauncher() = default;
  [[nodiscard]] virtual dovek_async::Async<std::expected<LaunchedRun, std::string>> launch(
      RunLaunchRequest request, dovek_execution_contracts::cancel::CancelToken cancel) const = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> status(RunKind kind) const = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> stop(RunKind kind) const = 0;
};

// What the model reads of a launch: "<message> (task: <id>)".
std::string launched_text(const LaunchedRun& run);

}  // namespace dovek_tools::megaplan
