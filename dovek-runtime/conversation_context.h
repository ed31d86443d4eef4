#pragma once

// The texts the engine puts in front of a conversation: the project instruction block, the
// tracker of nested instruction files, and the environment block (where and when the model
// works). Collection reads files and runs git, so callers run it on the blocking pool.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-runtime/error.h"
#include "project-instructions/context.h"
#include "project-instructions/nested.h"

namespace dovek_config {
struct Config;
}
namespace dovek_env {
class Environment;
}
namespace dovek_core::session {
class ChatSession;
}

namespace dovek_runtime::context {

struct UtcOffset {
  int hours = 0, minutes = 0, seconds = 0;  // each with the sign of the whole
  int total_seconds() const { return hours * 3600 + minutes * 60 + seconds; }
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // The local UTC offset of the current instant; none when unknown.
  virtual std::optional<UtcOffset> local_offset() const = 0;
};

class SystemRuntime final : public Runtime {
 public:
  std::optional<UtcOffset> local_offset() const override;
};

// The IANA name of the zone the C library's local time is in: when TZ is set, the zone it names
// (a name under TZDIR or /usr/share/zoneinfo, or a zone file's path, either after an optional
// ":"), else none; when it is unset, the zone the /etc/localtime link points into.
std::optional<std::string> system_time_zone(const dovek_env::Environment& env);

struct RuntimeContextBlocks {
  std::optional<std::string> instructions;
  std::optional<dovek_project_instructions::nested::NestedProjectInstructions> nested;
  std::optional<std::string> environment;

  // Instructions and environment replace the session's, also when absent; a tracker the session
  // already has (with what it already reported) is kept.
  void apply(dovek_core::session::ChatSession& session) &&;
};

// The session's nested tracker when it is one that `apply` gave it.
dovek_project_instructions::nested::NestedProjectInstructions* nested_tracker_of(
    dovek_core::session::ChatSession& session);

// What the environment block is made of, injectable for tests.
struct EnvironmentInputs {
  const dovek_env::Environment* env = nullptr;  // SHELL, COMSPEC, TZ
  const Runtime* runtime = nullptr;             // SystemRuntime when none
  std::optional<std::chrono::system_clock::time_point> now;
  // Overrides the system's zone lookup; an empty optional inside means "no zone name".
  std::optional<std::optional<std::string>> zone_name;
};

// The shell's name from SHELL, else COMSPEC, else "unknown".
std::string shell_name(const dovek_env::Environment& env);

std::string render_environment(const std::string& cwd_text,
                               const dovek_project_instructions::ProjectInstructionsContext& ctx,
                               const EnvironmentInputs& inputs);

struct CollectOptions {
  EnvironmentInputs environment;
  // Instruction files are read only in a workspace the user trusts: an untrusted checkout's
  // AGENTS.md is somebody else's words.
  bool workspace_trusted = false;
  dovek_project_instructions::DiscoverOptions discover;
};

// Discovery in `cwd` with "AGENTS.md" under the state root as the global file.
RuntimeContextBlocks collect_for_config_with_cwd(const std::filesystem::path& state_root,
                                                 const dovek_config::Config& config, const std::filesystem::path& cwd,
                                                 const CollectOptions& options);

// The same on the blocking pool `pool`; a collection that fails abnormally is ContextTask. The
// environment and runtime that `options` points to must outlive the wait.
[[nodiscard]] dovek_async::Async<std::expected<RuntimeContextBlocks, Error>> collect_blocking(
    dovek_async::Executor pool, std::filesystem::path state_root, const dovek_config::Config& config,
    std::filesystem::path cwd, CollectOptions options);

}  // namespace dovek_runtime::context
