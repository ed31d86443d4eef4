/*
 * Decides whether an installed Pelko bundle is usable, prepares the bridge's environment and ties
 * a mounted disk image to the life of an object. For the signature check an executable path is
 * first resolved to its bundle, codesign judges that bundle, and plutil reads the version only
 * after it passes. Tools run through command_output or through a runner given by the caller, which
 * lets the same steps work without the real tools. attach_image creates the mount directory and,
 * on success, gives it to a MountedImage that detaches and deletes it.
 */
#include "velmora-program/browser_rules.h"

#include <stdlib.h>

#include "env/environment.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/io_error.h"
#include "fs/path.h"
#include "process/child.h"
#include "process/drain.h"
#include "text/utf8.h"

namespace velmora_program::browser_rules {

namespace {

namespace fs = std::filesystem;

// The extension's identifier, a product constant: 32 letters a to p.
constexpr const char* kExtensionId = "hmpkdlbegfojanichmpkdlbegfojanic";
// Relative to the bundle's root; extension_file joins the two.
constexpr const char* kExtensionDir = "Contents/Frameworks/Chromium Framework.framework/Resources/pelko_extensions";
// The browser's bundle identifier, a product constant.
constexpr const char* kBundleId = "dev.velmora.pelko";
constexpr const char* kNotInBundle = "Expected the Chromium executable inside a Pelko application bundle";
constexpr const char* kMissingExtension = "Install a Pelko release with the bundled Pelko Browser Use extension.";
constexpr const char* kSignatureRefused =
    "This installation is not a compatible signed Pelko release. The configured installation was preserved.";

// Invalid bytes are replaced before trimming, so the trimming works on valid UTF-8. For example, "
// out\n\n" becomes "out".
std::string trimmed_text(const std::string& bytes) {
  return std::string(dovek_text::trim_white_space(dovek_text::lossy_utf8(bytes)));
}

// codesign's arguments for an installed bundle: deep, strict, the arm64 code, the requirement
// with the browser's identifier.
std::vector<std::string> bundle_signature_args(const fs::path& bundle) {
  return {"--verify",
          "--deep",
          "--strict",
          "--architecture",
          "arm64",
          "-R",
          signing_requirement(/*with_identifier=*/true),
          bundle.native()};
}

// plutil reading the bundle's CFBundleShortVersionString.
Command version_command(const fs::path& bundle) {
  return Command{"/usr/bin/plutil",
                 {"-extract", "CFBundleShortVersionString", "raw", (bundle / "Contents/Info.plist").native()},
                 {}};
}

// A refused check in the words of a failed command: why it did not start, or what codesign said.
std::string refusal_text(const dovek_process::codesign::Refusal& refusal) {
  using Kind = dovek_process::codesign::Refusal::Kind;
  // The texts follow the wording of command_output, so both forms of verify_pelko_signature
  // explain a refusal alike. Unavailable names no program, because none was run.
  const std::string program = dovek_process::codesign::kProgram;
  switch (refusal.kind) {
    case Kind::Unavailable:
      return refusal.error.message();
    case Kind::Start:
      return CliError("start " + program, {refusal.error.message()}).display();
    case Kind::Wait:
      return CliError("wait for " + program, {refusal.error.message()}).display();
    case Kind::Rejected:
      break;
  }
  return program + " failed: " + refusal.diagnostics;
}

}  // namespace

std::expected<std::string, CliError> command_output(const Command& command) {
  dovek_process::Spec spec;
  spec.program = command.program;
  spec.args = command.args;
  // Replaces the parent's environment instead of adding to it. With an empty list the child gets
  // no PATH from here, which is one reason to give programs by full path.
  spec.env = dovek_env::Environment::from_entries(command.env);
  auto child = dovek_process::spawn(spec);
  if (!child) return std::unexpected(CliError("start " + command.program, {child.error().message()}));
  std::string out, err;
  // Takes both pipes in one call: reading one to its end first could hang once the child fills the
  // other.
  auto drained = dovek_process::drain((*child)->out, (*child)->err, out, err);
  // A child still writing when reading failed gets a broken pipe instead of blocking the wait.
  (*child)->out = dovek_fs::file::Fd();
  (*child)->err = dovek_fs::file::Fd();
  // Waits before looking at `drained`, so the child is reaped even when reading failed.
  int status = (*child)->wait();
  if (!drained) return std::unexpected(CliError("read output of " + command.program, {drained.error().message()}));
  // -1 is tested apart from the exit status, as it is no status to decode. A child killed by a
  // signal is also a failure; if it wrote nothing, the message ends after "failed: ".
  if (status == -1 || !dovek_process::ExitStatus{status}.success())
    return std::unexpected(CliError(command.program + " failed: " + trimmed_text(err)));
  return trimmed_text(out);
}

// Only builds the path; whether a file is there is for pelko_extension_path to find out.
fs::path extension_file(const fs::path& bundle) {
  return bundle / kExtensionDir / (std::string(kExtensionId) + ".crx");
}

std::expected<fs::path, CliError> pelko_extension_path(const fs::path& bundle) {
  fs::path file = extension_file(bundle);
  std::error_code ec;
  // The error_code form does not throw, so a missing file, a directory and a path that cannot be
  // examined all give the same advice. Symbolic links are followed: a link to a regular file
  // passes.
  if (!fs::is_regular_file(file, ec)) return std::unexpected(CliError(kMissingExtension));
  return file;
}

std::expected<fs::path, CliError> bundle_of(const fs::path& executable) {
  std::optional<fs::path> p = executable;
  // Strips Chromium, MacOS and Contents: "/Applications/Pelko.app/Contents/MacOS/Chromium" becomes
  // "/Applications/Pelko.app". A path that runs out of parents, such as "Chromium", leaves `p`
  // empty.
  for (int i = 0; i < 3 && p; ++i) p = dovek_fs::path::parent(*p);
  // Counting levels is not enough, so the expected path is rebuilt and compared. This turns away
  // "Pelko.app/Contents/MacOS/Other", which is deep enough but has the wrong name.
  if (!p || !dovek_fs::path::same_components(*p / "Contents/MacOS/Chromium", executable))
    return std::unexpected(CliError(kNotInBundle));
  return *p;
}

std::expected<std::string, CliError> verify_pelko_signature(const fs::path& executable, SignatureCheck check) {
  auto bundle = bundle_of(executable);
  if (!bundle) return std::unexpected(bundle.error());
  // The fixed sentence is the message and the detail is its cause, so a caller can show the
  // sentence alone, as browser_problem does.
  if (auto verified = dovek_process::codesign::verify(bundle_signature_args(*bundle), {.check = check}); !verified)
    return std::unexpected(CliError(kSignatureRefused, {refusal_text(verified.error())}));
  return command_output(version_command(*bundle));
}

std::string signing_requirement(bool with_identifier) {
  // The leading "=" tells codesign that the requirement's text follows, not the name of a file
  // holding it. The conditions are joined by "and", so a bundle has to meet all of them.
  std::string text = std::string("=anchor apple generic and certificate leaf[subject.OU] = ") +
                     dovek_process::codesign::kMakerTeam +
                     " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";
  if (with_identifier) text += std::string(" and identifier \"") + kBundleId + "\"";
  return text;
}

std::expected<std::string, CliError> verify_pelko_signature(const fs::path& executable, const CommandRunner& run) {
  auto bundle = bundle_of(executable);
  if (!bundle) return std::unexpected(bundle.error());
  // Any error from `run` counts as a refusal, including a codesign that could not be started, and
  // the version is then not read.
  auto verified = run(Command{dovek_process::codesign::kProgram, bundle_signature_args(*bundle), {}});
  if (!verified) return std::unexpected(CliError(kSignatureRefused, {verified.error().display()}));
  return run(version_command(*bundle));
}

std::expected<void, CliError> check_pelko_extension(const fs::path& executable) {
  std::optional<fs::path> p = executable;
  // Goes up the same three levels as bundle_of but does not compare names; only a path that is too
  // short stops here.
  for (int i = 0; i < 3 && p; ++i) p = dovek_fs::path::parent(*p);
  if (!p) return std::unexpected(CliError("Pelko bundle"));
  auto file = pelko_extension_path(*p);
  if (!file) return std::unexpected(file.error());
  return {};
}

std::optional<std::string> browser_problem(const std::optional<fs::path>& executable, const InstalledChecks& checks) {
  if (!executable) return std::nullopt;
  // Returns at the first failure, so the extension is not looked at when the signature is refused.
  // Only the message is passed on, without its causes.
  if (auto signed_ok = checks.signature(*executable); !signed_ok) return signed_ok.error().message;
  if (auto present = checks.extension(*executable); !present) return present.error().message;
  return std::nullopt;
}

std::error_code lookup_no_follow(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  // A missing path can show up as a file type with no error set. Mapping it to an error code
  // leaves callers with one value to test, and an empty code then means that something is there.
  if (!ec && st.type() == fs::file_type::not_found) return std::make_error_code(std::errc::no_such_file_or_directory);
  return ec;
}

std::expected<void, CliError> check_install_target(const fs::path& target, const Lookup& lookup) {
  std::error_code ec = lookup(target);
  // An empty code, meaning that something was found, fails this test just as "permission denied"
  // does, so both end in the refusal below.
  if (ec == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(CliError(dovek_fs::path::path_to_text(target) +
                                  " is already occupied. Inspect the existing installation before retrying."));
}

std::expected<Variables, CliError> bridge_environment(
    BridgeProvider provider, const fs::path& state_dir, const dovek_env::Environment& env,
    const std::function<std::expected<fs::path, CliError>()>& executable) {
  // Built from nothing: a variable that is not named in this function, such as PATH, does not
  // reach the bridge.
  Variables vars;
  if (provider == BridgeProvider::Chrome) {
    // Called for Chrome alone, so a program that cannot find its own path can still start the
    // Pelko bridge.
    auto self = executable();
    if (!self) return std::unexpected(self.error());
    vars.emplace_back("VELMORA_BROWSER_PROVIDER", "chrome");
    vars.emplace_back("VELMORA_BROWSER_CLI", self->native());
    vars.emplace_back("VELMORA_BROWSER_STATE_DIR", state_dir.native());
  } else {
    vars.emplace_back("VELMORA_PELKO_ONLY", "1");
  }
  // An unset variable is left out, while one set to the empty string is passed on empty.
  for (const char* name : {"HOME", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "CHROME_CONFIG_HOME"}) {
    if (auto v = env.get(name)) vars.emplace_back(name, std::string(*v));
  }
  return vars;
}

// Detaches first, because removing the directory while the image is mounted would walk into the
// image's files. A destructor cannot return an error, so a failure is written to `err_`, which has
// to be open until then.
MountedImage::~MountedImage() {
  auto detached = run_(Command{"/usr/bin/hdiutil", {"detach", mount_point_.native()}, {}});
  if (!detached) {
    std::string line =
        "Could not detach " + dovek_fs::path::path_to_text(mount_point_) + ": " + detached.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
  }
  std::error_code ec;
  // Reports failure through `ec`, as an exception leaving a destructor would end the program.
  fs::remove_all(mount_point_, ec);
}

std::expected<std::unique_ptr<MountedImage>, CliError> attach_image(const fs::path& image, const fs::path& temp_dir,
                                                                    CommandRunner run, std::FILE* err) {
  auto made = dovek_fs::file::make_temp_dir(temp_dir / "pelko-volume-");
  if (!made) return std::unexpected(CliError("create mount point", {made.error().message()}));
  fs::path mount_point = std::move(*made);
  auto attached = run(Command{"/usr/bin/hdiutil",
                              {"attach", "-readonly", "-nobrowse", "-mountpoint", mount_point.native(), image.native()},
                              {}});
  // No MountedImage exists yet to clean up, so the directory is removed here; there is nothing to
  // detach.
  if (!attached) {
    std::error_code ec;
    fs::remove_all(mount_point, ec);
    return std::unexpected(attached.error());
  }
  // From here the object owns the directory. It keeps `run` for the detach, so whatever the runner
  // refers to must live as long as the image.
  return std::make_unique<MountedImage>(std::move(mount_point), std::move(run), err);
}

}  // namespace velmora_program::browser_rules
