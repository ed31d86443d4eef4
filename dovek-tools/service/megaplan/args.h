#pragma once

// What the model sees and sends for megaplan and cloud_task, which share one schema and one
// argument record, and the Plan-mode rule of cloud_task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_formats {
struct ReadError;
}

namespace dovek_tools::megaplan {

inline constexpr std::string_view kName = "megaplan";
inline constexpr std::string_view kDescription =
    "Start, inspect, or stop a detached remote planning run. Use only for explicit megaplan or remote-planning "
    "requests; the completed plan returns automatically to the parent model.";
inline constexpr std::string_view kCloudTaskName = "cloud_task";
inline constexpr std::string_view kCloudTaskDescription =
    "Delegate a bounded coding task to a cloud agent. Supply task/context in request and local repository paths or "
    "GitHub repositories in repos. Local source sharing requires user consent. Results and code patches return to "
    "the parent session; they are not automatically applied. Use start/status/stop.";

// What a call of megaplan, megareview or cloud_task asks for.
enum class RunAction : uint8_t { Start, Status, Stop };
inline constexpr std::string_view kRunActions[] = {"start", "status", "stop"};

struct MegaplanRepoArg {
  std::vector<std::string> untracked;
  std::string name;
  std::string spec;
  friend bool operator==(const MegaplanRepoArg&, const MegaplanRepoArg&) = default;
};

struct MegaplanArgs {
  RunAction action = RunAction::Start;
  std::optional<std::string> request;
  std::optional<std::vector<MegaplanRepoArg>> repos;  // none: the current repository
  friend bool operator==(const MegaplanArgs&, const MegaplanArgs&) = default;
};

struct MegaplanTool {
  static dovek_formats::json::Value parameters_schema();
};

[[nodiscard]] std::expected<MegaplanArgs, dovek_formats::ReadError> deserialize_run_arguments(std::string_view text);

// cloud_task in Plan mode: only status and stop, read from the "action" key alone.
bool cloud_task_allowed_in_mode(bool plan_mode, const dovek_formats::json::Value& args);

}  // namespace dovek_tools::megaplan

DOVEK_DECLARE_CODEC(dovek_tools::megaplan::RunAction);
DOVEK_DECLARE_CODEC(dovek_tools::megaplan::MegaplanRepoArg);
DOVEK_DECLARE_CODEC(dovek_tools::megaplan::MegaplanArgs);
