#pragma once

// One self-update attempt: the running executable, the update lock, the install, the recorded
// outcome. Every way it ends is an outcome, never an error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_config::paths {
class Paths;
}

namespace velmora::updater {

inline constexpr const char* kFeedUrl = "https://assets.velmora.dev/releases/cli";

enum class UpdateStatus : uint8_t { UpToDate, Installed, NoPermission, Unsupported, Failed, Busy };

// The updater's spelling of a status.
std::string_view status_name(UpdateStatus s);

struct UpdateOutcome {
  std::string current_version;
  std::string message;
  std::optional<std::string> latest_version;
  UpdateStatus status = UpdateStatus::Failed;
};

struct UpdateRequest {
  std::string current_version;
  std::filesystem::path executable;
  std::filesystem::path update_dir;
  std::string feed_url;
};

// A progress step of the install, already worded ("Checking for updates...").
using Progress = std::function<void(const std::string&)>;

// What the install operation can fail with.
struct InstallError {
  enum class Kind : uint8_t { NoPermission, Unsupported, Other } kind = InstallError::Kind::Other;
  std::string message;
};

using Install = std::function<std::expected<UpdateOutcome, InstallError>(const UpdateRequest&, const Progress&)>;

// The install of this platform: installing a signed release in place is not available here.
[[nodiscard]] std::expected<UpdateOutcome, InstallError> platform_install(const UpdateRequest& request,
                                                                          const Progress& progress);

// What version.json recorded of the last check.
struct RecordedCheck {
  std::string current_version;  // the version that checked
  std::optional<std::string> latest_version;
  int64_t last_checked_at = 0;  // Unix seconds
  std::string last_status;
};

// <update dir>/version.json; none when it is missing or cannot be read.
std::optional<RecordedCheck> read_state(const std::filesystem::path& update_dir);

// Writes <update dir>/version.json for every status but busy; failures are logged.
void persist_state(const std::filesystem::path& update_dir, const UpdateOutcome& outcome);

// The outcome when the release feed's latest version (surrounding white space removed) is not
// newer than `current`; none when it is newer. A version that does not parse is an error.
[[nodiscard]] std::expected<std::optional<UpdateOutcome>, std::string> up_to_date_unless_newer(
    std::string_view current, std::string_view feed_latest);

// Blocking: run it on the blocking pool.
UpdateOutcome run_update(const dovek_config::paths::Paths& paths, const Progress& progress,
                         const Install& install = platform_install);

}  // namespace velmora::updater
