#pragma once

// Updating the installed Velmora.app in place: the bundle around the running executable, the
// one-step exchange with a staged bundle, the check that stands in for the platform's code
// signature, and the whole update run.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "formats/signature.h"
#include "fs/io_error.h"
#include "http/client.h"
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

// The body of a successful GET as text (invalid UTF-8 replaced); a failure or a status that is
// not a success is `Other` with the client's text.
[[nodiscard]] std::expected<std::string, UpdateError> fetch_text(const dovek_http::Client& client,
                                                                 const std::string& url);

namespace macos {

inline constexpr std::chrono::seconds VERSION_CHECK_TIMEOUT{2};
// What the release archive may weigh: the bundle limit and room for the tar headers.
inline constexpr uint64_t MAX_DOWNLOAD = 536870912ull + 16ull * 1024 * 1024;

// Where the bundle's signature lives, beside what it covers.
inline constexpr const char* kCodeResources = "Contents/_CodeSignature/CodeResources";
inline constexpr const char* kCodeSignature = "Contents/_CodeSignature/CodeResources.sig";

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

// The canonical listing of a bundle on disk that its signature covers: one line per file
// ("file", mode, SHA-256, path) and link ("link", target, path), tab-separated, sorted by path,
// leaving out the two signature files. Anything else than folders, files and links fails.
[[nodiscard]] std::expected<std::string, dovek_fs::io::IoError> code_resources(const std::filesystem::path& bundle);

// The bundle's signature checked as the platform's code-signature check would: the listing is
// signed by the key, and the bundle on disk is exactly what it lists. No key: never passes.
[[nodiscard]] std::expected<void, std::string> verify_code_signature(
    const std::filesystem::path& bundle, const std::optional<dovek_formats::signature::SignatureVerifier>& key);

struct InstallOptions {
  // The key releases are signed with; the build's when none is given here.
  std::optional<dovek_formats::signature::SignatureVerifier> key =
      dovek_formats::signature::SignatureVerifier::release();
  uint64_t max_download = MAX_DOWNLOAD;
};

// One update of the installed bundle; blocking (network, unpacking, the staged program's
// version check), so it runs on the blocking pool. `progress` is called on this thread.
[[nodiscard]] std::expected<UpdateOutcome, UpdateError> install_update(
    const UpdateRequest& request, const std::function<void(const UpdateProgress&)>& progress,
    const InstallOptions& options = {});

}  // namespace macos

}  // namespace dovek_updater
