#pragma once

// The native tool registry of a session: the session's services turned into the tools' shared
// context, the default tools under their conditions, and the computer-use tools when the session
// has desktop services.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-runtime/error.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/workspace/shell_process/manager.h"

namespace dovek_config {
struct Config;
}  // namespace dovek_config
namespace dovek_config::paths {
class Paths;
}  // namespace dovek_config::paths

namespace dovek_runtime::tools {

using dovek_tools::registry::ToolRegistry;

// The computer-use services of a session (the desktop component's); a session without computer
// use holds none, and `with_desktop` leaves its registry as it is.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // The tools of the bundled computer-use schema ("js", then "js_reset"), or the schema's parse
  // error.
  [[nodiscard]] virtual std::expected<std::vector<mirel_core::completion::request::ToolDefinition>, std::string>
  tool_definitions() const = 0;
  // The tool that runs one call of `definition`'s tool, with the call's context and artifacts.
  virtual std::shared_ptr<const mirel_core::tool::ToolDyn> build(
      const mirel_core::completion::request::ToolDefinition& definition, const dovek_tools::registry::ToolContext& ctx,
      const dovek_tools::registry::ToolCallArtifacts& artifacts) const = 0;
};

// A computer-use tool: never read-only, refused while the mode is read-only, and never run beside
// another call.
class DesktopFactory final : public dovek_tools::registry::ToolFactory {
 public:
  DesktopFactory(mirel_core::completion::request::ToolDefinition definition,
                 std::shared_ptr<const DesktopServices> desktop)
      : definition_(std::move(definition)), desktop_(std::move(desktop)) {}
  // Code 2: the computer-use surface.
  dovek_execution_contracts::dispatch::ToolSurface tool_surface() const override;
  mirel_core::completion::request::ToolDefinition definition() const override { return definition_; }
  std::shared_ptr<const mirel_core::tool::ToolDyn> build(
      const dovek_tools::registry::ToolContext& ctx, dovek_tools::registry::ToolChunkTx progress,
      const dovek_tools::registry::ToolCallArtifacts& artifacts) const override;
  bool is_read_only() const override { return false; }
  bool is_read_only_call(const dovek_tools::registry::Value&) const override { return false; }
  bool allowed_in_mode_call(bool read_only_mode, const dovek_tools::registry::Value&) const override {
    return !read_only_mode;
  }
  bool requires_exclusive_call(const dovek_tools::registry::Value&) const override { return true; }

 private:
  mirel_core::completion::request::ToolDefinition definition_;
  std::shared_ptr<const DesktopServices> desktop_;
};

// What the caller hands in. `context` carries the session's handles and settings, passed through
// unchanged; the registry fills in what it derives from the paths and the configuration.
struct NativeToolServices {
  dovek_tools::registry::ToolContext context;
  std::shared_ptr<const DesktopServices> desktop;  // none without computer use
  // Restricts the registry to the computer-use tools (the command line's `--computer-eval`).
  bool computer_eval = false;
  // Makes the managed toolchain's host for the session's shell processes; empty: the toolchain
  // pinned next to the program.
  dovek_tools::shell_process::ToolchainHostFactory make_toolchain;
};

[[nodiscard]] std::expected<std::shared_ptr<ToolRegistry>, Error> build_native_registry(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config, NativeToolServices services);

// Adds the computer-use tools; a registry that other holders share is copied first, so they keep
// seeing it unchanged.
[[nodiscard]] std::expected<std::shared_ptr<ToolRegistry>, Error> with_desktop(
    std::shared_ptr<ToolRegistry> registry, std::shared_ptr<const DesktopServices> desktop);

}  // namespace dovek_runtime::tools
