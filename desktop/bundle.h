#pragma once

// The desktop engine beside the executable (a Node.js executable, the native computer-use SDK,
// the REPL server's module archive and a manifest of their digests), proven to be the release
// this build accepts, and the private per-REPL session directories its modules are unpacked into.

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "desktop/error.h"
#include "formats/codec_fwd.h"
#include "fs/file.h"

namespace dovek_desktop::bundle {

// The files whose digests the manifest lists, in the order they are checked.
inline constexpr std::array<std::string_view, 4> kEngineArtifacts = {"node", "libcua_driver_sdk.dylib",
                                                                     "cua_driver_node_runtime.node", "modules.tar.gz"};
// The platform the engine is built for: the processor, "-" and "apple-darwin".
inline constexpr std::string_view kPlatformTriple = "aarch64-apple-darwin";
inline constexpr std::string_view kEngineDirName = "desktop-engine";
inline constexpr std::string_view kScratchDirName = "repl-scratch";
inline constexpr std::string_view kSessionPrefix = "session-";
inline constexpr uint64_t kManifestLimit = 4096;

// manifest.json: exactly these members, none repeated, none other.
struct Manifest {
  std::string revision;
  std::string version;
  std::string target;
  std::map<std::string, std::string> files;  // artifact name to lower-case hex SHA-256
};

// The engine release this build accepts, as JSON; only `version` and `bundleRevision` are
// compared with the manifest.
std::string_view engine_release();

// A directory removed with everything in it when its owner lets go.
class SessionDir {
 public:
  SessionDir() = default;
  explicit SessionDir(std::filesystem::path path) : path_(std::move(path)) {}
  SessionDir(SessionDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  SessionDir& operator=(SessionDir&& o) noexcept;
  SessionDir(const SessionDir&) = delete;
  SessionDir& operator=(const SessionDir&) = delete;
  ~SessionDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One REPL's unpacked modules. The lock is declared first so that it is released only after
// the directory has gone: another sweep never removes a directory that is still in use.
struct PreparedBundle {
  dovek_fs::file::Fd lock;  // read-only, on the session directory, holding its exclusive flock
  std::filesystem::path engine;
  SessionDir session;
};

// The engine directory for an executable whose real path lies in `exe_dir`: inside an
// application bundle (".../Contents/MacOS") the bundle's Resources, otherwise beside it. The
// ".." stays in the path as written.
std::filesystem::path engine_dir_for(const std::filesystem::path& exe_dir);
// engine_dir_for the running executable's real path.
[[nodiscard]] std::expected<std::filesystem::path, DesktopError> engine_dir();
// Proves the engine directory and its manifest; writes nothing.
[[nodiscard]] std::expected<void, DesktopError> verify_engine(const std::filesystem::path& engine);
// Finds and verifies the engine, sweeps `root`/repl-scratch of session directories nobody holds,
// makes and locks a new one and unpacks the module archive into it. Blocking.
[[nodiscard]] std::expected<PreparedBundle, DesktopError> prepare(const std::filesystem::path& root);
// The same with the engine directory given.
[[nodiscard]] std::expected<PreparedBundle, DesktopError> prepare_from(const std::filesystem::path& root,
                                                                       const std::filesystem::path& engine);

}  // namespace dovek_desktop::bundle

DOVEK_DECLARE_CODEC(dovek_desktop::bundle::Manifest);
