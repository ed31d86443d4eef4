#pragma once

// Updating the installed Velmora.app in place: the bundle around the running executable, the
// one-step exchange with a staged bundle, and the whole update run.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/io_error.h"
#include "http/client.h"
#include "process/codesign.h"
#include "updater/error.h"

namespace dovek_updater {

// Each request of a run, from connecting until the body has been read.
inline constexpr std::chrono::seconds RELEASE_TIMEOUT{30};

struct UpdateRequest {
  std::string current_version;  // a plain version
  std::filesystem::path executable;
  std::filesystem::path update_dir;
  std::string release_base;  // no slash at the end
};

namespace progress {
struct Checking {};
struct Updating {
  std::string current_version;
  std::string latest_version;
};
struct Downloading {
  std::string os;
  std::string arch;
};
struct Verifying {};
struct Installing {
  std::filesystem::path target;
};
}  // namespace progress
using UpdateProgress = std::variant<progress::Checking, progress::Updating, progress::Downloading, progress::Verifying,
                                    progress::Installing>;

// The body of a successful GET as text, in the charset its Content-Type names (UTF-8 when it
// names none; undecodable bytes replaced); a failure or a status that is not a success is `Other`
// with the client's text.
[[nodiscard]] std::expected<std::string, UpdateError> fetch_text(const dovek_http::Client& client,
                                                                 const std::string& url);

namespace macos {

inline constexpr std::chrono::seconds VERSION_CHECK_TIMEOUT{2};
// What the release archive may weigh: the bundle limit and room for the tar headers.
inline constexpr uint64_t MAX_DOWNLOAD = 536870912ull + 16ull * 1024 * 1024;

// What a staged bundle's code signature must satisfy: the application's bundle identifier, signed
// through Apple's chain by the maker's team.
inline constexpr const char* DESIGNATED_REQUIREMENT =
    "identifier \"dev.velmora.Velmora\" and anchor apple generic and certificate leaf[subject.OU] = \"V3LM0RAPLK\"";
static_assert(std::string_view(DESIGNATED_REQUIREMENT).find(dovek_process::codesign::kMakerTeam) !=
              std::string_view::npos);

// The Velmora.app folder whose Contents/MacOS/velmora is `executable`.
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> enclosing_bundle(
    const std::filesystem::path& executable);

// Exchanges the two folders in one step; afterwards each is where the other was.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> atomic_swap(const std::filesystem::path& staged,
                                                                     const std::filesystem::path& installed);

// Deletes the staging folder and the replaced bundle in it; a failure is only logged.
void remove_replaced_bundle(const std::filesystem::path& staging_dir);

// A failure to write in the application's folder: `NoPermission` when denied, else `Other`.
UpdateError map_write_error(const dovek_fs::io::IoError& error, const std::filesystem::path& dir);

struct InstallOptions {
  // How the staged bundle's signature is checked: the platform's way unless a test names another.
  dovek_process::codesign::Checker codesign;
  uint64_t max_download = MAX_DOWNLOAD;
};

// One update of the installed bundle; blocking (network, unpacking, the staged program's
// version check), so it runs on the blocking pool. `progress` is called on this thread.
[[nodiscard]] std::expected<UpdateOutcome, UpdateError> install_update(
    const UpdateRequest& request, const std::function<void(const UpdateProgress&)>& progress,
    const InstallOptions& options = {});

}  // namespace macos

}  // namespace dovek_updater
