#pragma once

// The small rules of `velmora browser`: running an external tool, the checks of an installed
// Pelko bundle, the problem a status reports, the install target, the bridge process's
// environment and the guard of a mounted disk image.
//
// Pelko ships as a signed macOS bundle. Its signature is checked by macOS's codesign; where there
// is none an installed bundle never passes its signature check, and the setup mounts no disk
// image. The other rules are the same on every platform.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "process/codesign.h"
#include "velmora-program/error.h"

namespace dovek_env {
class Environment;
}

namespace velmora_program::browser_rules {

struct Command {
  std::string program;  // a full path, named in errors exactly as given
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value", the child's whole environment
};

// Runs to completion with standard input on the null device: standard output as text (invalid
// UTF-8 replaced, white space trimmed); "start <program>" with the system error as its cause when
// it cannot start; "<program> failed: <trimmed standard error>" when it exits unsuccessfully.
[[nodiscard]] std::expected<std::string, CliError> command_output(const Command& command);

using CommandRunner = std::function<std::expected<std::string, CliError>(const Command&)>;

// The bundle's extension file, named after the extension's identifier.
std::filesystem::path extension_file(const std::filesystem::path& bundle);

// The extension file of `bundle` when it is a regular file.
[[nodiscard]] std::expected<std::filesystem::path, CliError> pelko_extension_path(const std::filesystem::path& bundle);

// The bundle of an executable that must be the bundle's Contents/MacOS/Chromium.
[[nodiscard]] std::expected<std::filesystem::path, CliError> bundle_of(const std::filesystem::path& executable);

// The code-signing requirement of the maker's releases, as codesign's "-R" takes it; an installed
// bundle must also carry the browser's identifier.
std::string signing_requirement(bool with_identifier);

// How code signatures are checked: by codesign, or not at all, where every bundle is refused as
// unchecked rather than taken as signed.
using dovek_process::codesign::kPlatformSignatureCheck;
using dovek_process::codesign::SignatureCheck;

// The bundle's version once its code signature satisfies the release requirement, checked as
// `check` says: the form below with the real commands, or the refusal.
[[nodiscard]] std::expected<std::string, CliError> verify_pelko_signature(
    const std::filesystem::path& executable, SignatureCheck check = kPlatformSignatureCheck);

// The same checks through `run`: codesign against the requirement, then the bundle's
// CFBundleShortVersionString read by plutil.
[[nodiscard]] std::expected<std::string, CliError> verify_pelko_signature(const std::filesystem::path& executable,
                                                                          const CommandRunner& run);

// Succeeds when the executable's bundle holds the extension file.
[[nodiscard]] std::expected<void, CliError> check_pelko_extension(const std::filesystem::path& executable);

struct InstalledChecks {
  std::function<std::expected<std::string, CliError>(const std::filesystem::path&)> signature =
      [](const std::filesystem::path& executable) { return verify_pelko_signature(executable); };
  std::function<std::expected<void, CliError>(const std::filesystem::path&)> extension = check_pelko_extension;
};

// The status's "problem": none without an installed executable; otherwise the text of the first
// failing check (signature, then extension); none when both pass.
std::optional<std::string> browser_problem(const std::optional<std::filesystem::path>& executable,
                                           const InstalledChecks& checks = {});

// Looks at a path without following a final symbolic link.
using Lookup = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code lookup_no_follow(const std::filesystem::path& path);

// The setup installs only where nothing is: anything found at the target, or a target that
// cannot be examined, stops it.
[[nodiscard]] std::expected<void, CliError> check_install_target(const std::filesystem::path& target,
                                                                 const Lookup& lookup = lookup_no_follow);

enum class BridgeProvider { Pelko, Chrome };

using Variables = std::vector<std::pair<std::string, std::string>>;

// The whole environment of the bridge process, in the order it is set. The Chrome bridge calls
// the program back, so without the program's own path it cannot start.
[[nodiscard]] std::expected<Variables, CliError> bridge_environment(
    BridgeProvider provider, const std::filesystem::path& state_dir, const dovek_env::Environment& env,
    const std::function<std::expected<std::filesystem::path, CliError>()>& executable);

// A browser disk image attached at `mount_point`, a temporary directory of its own. Going away
// detaches the image and removes the directory; a failed detach is reported on `err`, and the
// directory is removed regardless.
class MountedImage {
 public:
  explicit MountedImage(std::filesystem::path mount_point, CommandRunner run = command_output, std::FILE* err = stderr)
      : mount_point_(std::move(mount_point)), run_(std::move(run)), err_(err) {}
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;
  ~MountedImage();

  const std::filesystem::path& mount_point() const { return mount_point_; }

 private:
  std::filesystem::path mount_point_;
  CommandRunner run_;
  std::FILE* err_;
};

// Attaches `image` read-only, unseen by the desktop, at a new "pelko-volume-" directory in
// `temp_dir`; when attaching fails the directory is removed and the tool's error returned.
[[nodiscard]] std::expected<std::unique_ptr<MountedImage>, CliError> attach_image(const std::filesystem::path& image,
                                                                                  const std::filesystem::path& temp_dir,
                                                                                  CommandRunner run = command_output,
                                                                                  std::FILE* err = stderr);

}  // namespace velmora_program::browser_rules
