#pragma once

// The Pelko installer of macOS on Apple Silicon: a release manifest, the signed disk image it
// names, checked for size, digest, code signature and Gatekeeper assessment, and the bundle
// copied out of the mounted image and moved into place without ever replacing one.

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "formats/codec_fwd.h"
#include "velmora-program/browser_rules.h"
#include "velmora-program/error.h"

namespace velmora::cmd::browser {

// (major, minor, patch) of a version such as "14.0.1"; missing pieces are 0.
[[nodiscard]] std::expected<std::array<uint32_t, 3>, velmora_program::CliError> parse_macos_version(
    std::string_view text);

}  // namespace velmora::cmd::browser

namespace velmora::cmd::browser::macos {

// Where the releases are published; the manifest is "/macos-arm64.json" beneath it.
inline constexpr std::string_view kReleaseBaseUrl = "https://assets.velmora.dev/pelko";
inline constexpr uint64_t kManifestLimit = 8192;
inline constexpr uint64_t kLargestImage = uint64_t{1} << 31;

struct Manifest {
  std::string version;
  std::string product;
  std::string os;
  std::string arch;
  std::string minimum_os;
  std::string browser_version;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
};

[[nodiscard]] std::expected<Manifest, velmora_program::CliError> parse_manifest(std::string_view bytes);

// "Pelko_<version>_arm64-macos.dmg"
std::string artifact_name(std::string_view version);

// What a manifest must be for this machine and this publisher, before anything is downloaded.
[[nodiscard]] std::expected<void, velmora_program::CliError> check_release(const Manifest& manifest,
                                                                           std::string_view running_macos,
                                                                           std::string_view base_url);

// What an installation reaches outside the process. Signatures are checked by macOS's codesign:
// the default check refuses every bundle where there is none.
struct Installer {
  velmora_program::browser_rules::CommandRunner run = velmora_program::browser_rules::command_output;
  std::function<std::expected<std::string, velmora_program::CliError>(const std::filesystem::path&)> signature =
      [](const std::filesystem::path& executable) {
        return velmora_program::browser_rules::verify_pelko_signature(executable);
      };
  std::string base_url{kReleaseBaseUrl};
  std::filesystem::path temp_dir;  // of the mount point; empty: the system's
  // Completes when the user asks to stop (Ctrl-C when empty).
  std::function<dovek_async::Async<void>()> interrupted;
  std::FILE* out = stdout;
};

// Installs a new bundle at `destination`, which must not exist, from the published release or
// from the image beside `local_manifest`; the installed Contents/MacOS/Chromium.
[[nodiscard]] dovek_async::Async<std::expected<std::filesystem::path, velmora_program::CliError>> install_pelko(
    std::filesystem::path destination, std::optional<std::filesystem::path> local_manifest, Installer installer,
    dovek_async::Executor blocking);

}  // namespace velmora::cmd::browser::macos

DOVEK_DECLARE_CODEC(velmora::cmd::browser::macos::Manifest);
