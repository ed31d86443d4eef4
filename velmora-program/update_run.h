#pragma once

// One self-update attempt: the running executable, the update lock, the install, the recorded
// outcome. Every way it ends is an outcome, never an error.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.h"
#include "updater/macos.h"
#include "updater/state.h"

namespace dovek_config::paths {
class Paths;
}

namespace velmora_program::update_run {

inline constexpr const char* kFeedUrl = "https://assets.velmora.dev/releases/cli";

// How the user installs by hand: download the script, look at it, then run it. Never a pipe
// from the network into a shell.
inline constexpr const char* kManualInstall =
    "curl -fsSL -o velmora-install.sh https://assets.velmora.dev/install.sh && less velmora-install.sh && sh "
    "velmora-install.sh";
inline constexpr const char* kPathNote =
    "This installs to a user-writable bin directory by default; make sure that directory appears before the old "
    "install directory in PATH.";

using dovek_updater::OutcomeKind;
using dovek_updater::UpdateError;
using dovek_updater::UpdateOutcome;
using dovek_updater::state::UpdateState;

struct UpdateRequest {
  std::string current_version;
  std::filesystem::path executable;
  std::filesystem::path update_dir;
  std::string feed_url;
};

// A progress step of the install.
using Progress = std::function<void(const dovek_updater::UpdateProgress&)>;

// The words of one progress step of the updater.
std::string progress_text(const dovek_updater::UpdateProgress& event);

using Install = std::function<std::expected<UpdateOutcome, UpdateError>(const UpdateRequest&, const Progress&)>;

// The install of the updater: a newer release from the feed, checked, swapped into the
// Velmora.app around the executable. Blocking.
[[nodiscard]] std::expected<UpdateOutcome, UpdateError> platform_install(const UpdateRequest& request,
                                                                         const Progress& progress);

// What <update dir>/version.json recorded; none when it is missing or not a valid state.
std::optional<UpdateState> read_state(const std::filesystem::path& update_dir);

// The name a recorded status is written with ("up_to_date").
std::string_view status_name(const UpdateState& state);

// The outcome when the release feed's latest version (surrounding white space removed) is not
// newer than `current`; none when it is newer. A version that does not parse is an error.
[[nodiscard]] std::expected<std::optional<UpdateOutcome>, std::string> up_to_date_unless_newer(
    std::string_view current, std::string_view feed_latest);

// Blocking: run it on the blocking pool.
UpdateOutcome run_update(const dovek_config::paths::Paths& paths, const Progress& progress,
                         const Install& install = platform_install);

}  // namespace velmora_program::update_run
