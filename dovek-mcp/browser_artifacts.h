#pragma once

// The artifact folder of a connection to the built-in browser server: a private temporary folder
// the server writes screenshots and logs into, the confinement of the file names the model
// chooses, and the rewriting of file references in answers into absolute paths.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "config/mcp.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "fs/io_error.h"

namespace dovek_mcp::browser_artifacts {

inline constexpr std::string_view kFilenameRefusal =
    "Browser artifact filename must be a basename of at most 120 ASCII bytes, using letters, digits, underscores, "
    "hyphens and single dots between name segments (for example screenshot.png). Paths are not accepted. Artifacts "
    "are saved in the browser session directory; use the returned path to read or copy them.";

// The server named "playwright" whose source is the built-in playwright kind.
bool is_builtin_browser(std::string_view server, const dovek_config::mcp::ResolvedMcpServerConfig& cfg);

// The readiness probe of the built-in browser server before it is started: the entry path is its
// first argument. The probe error's text on failure.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> probe_builtin(
    const dovek_config::mcp::ResolvedMcpServerConfig& cfg, std::filesystem::path cwd,
    dovek_env::Environment program_env, dovek_async::Executor blocking);

struct PreparedCall {
  dovek_formats::json::Value arguments;
  std::vector<std::filesystem::path> artifact_paths;
};

// The artifact file name rule: at most 120 bytes, pieces between single dots of [A-Za-z0-9_-].
bool valid_artifact_name(std::string_view name);

// The call result that answers a refused file name: an error with the refusal text.
dovek_formats::json::Value refusal_result();

class BrowserArtifacts {
 public:
  // Nothing unless the server is the built-in browser server; then a new private folder, made on
  // the blocking pool and removed there once the object goes.
  [[nodiscard]] static dovek_async::Async<std::expected<std::unique_ptr<BrowserArtifacts>, dovek_fs::io::IoError>>
  for_builtin(std::string_view server, const dovek_config::mcp::ResolvedMcpServerConfig& cfg, std::filesystem::path cwd,
              dovek_async::Executor blocking);
  // For tests and callers that pick the folder themselves (it is removed with the object, on
  // `blocking` when given, else at once).
  BrowserArtifacts(std::filesystem::path cwd, std::filesystem::path dir,
                   std::shared_ptr<const dovek_async::Executor> blocking = nullptr);
  ~BrowserArtifacts();
  BrowserArtifacts(const BrowserArtifacts&) = delete;
  BrowserArtifacts& operator=(const BrowserArtifacts&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::vector<std::string> append_launch_args(std::vector<std::string> args) const;
  // Every "filename" member (depth first, members in name order) becomes its path in the
  // folder; nullopt when one breaks the rule.
  std::optional<PreparedCall> prepare_call(dovek_formats::json::Value args) const;
  // Rewrites the text items of a call result in place.
  void rewrite_result(dovek_formats::json::Value& result, const PreparedCall& call) const;
  // One text as rewrite_result changes it.
  std::string rewrite_text(std::string_view text, const PreparedCall& call) const;

 private:
  std::optional<std::string> reference(std::string_view target, const PreparedCall& call) const;
  std::filesystem::path cwd_, dir_;
  std::shared_ptr<const dovek_async::Executor> blocking_;
};

}  // namespace dovek_mcp::browser_artifacts
