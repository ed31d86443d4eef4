#pragma once

// The doctor's checks and the small probes they share. Each check returns its one record; none
// throws or stops the run: what goes wrong becomes an issue or a detail of its record.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-cli/doctor/check.h"

namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config
namespace dovek_env {
class Environment;
}
namespace dovek_http {
class Client;
}

namespace velmora::cmd::doctor {

using Clock = std::chrono::steady_clock;
using Details = std::vector<std::string>;
using Issues = std::vector<Issue>;

// What the checks share: the state root, the environment and the working directory.
struct Context {
  const dovek_config::paths::Paths* paths;
  const dovek_env::Environment* env;
  std::optional<std::filesystem::path> cwd;  // none when it cannot be resolved
  std::string cwd_error;                     // why, when it cannot
};

// The loaded configuration, or the redacted text of why it did not load.
using LoadedConfig = std::expected<const dovek_config::Config*, std::string>;

// label + "_env: " + the present variables as redacted pairs, or "(none)".
std::string env_group_line(std::string_view label, const std::vector<std::string_view>& names,
                           const dovek_env::Environment& env);

Check check_system(const Context& ctx);
Check check_runtime(const Context& ctx);
Check check_toolchain(const Context& ctx);
Check check_terminal(const Context& ctx);
Check check_config(const Context& ctx, const LoadedConfig& config);
Check check_auth(const Context& ctx);
Check check_state(const Context& ctx);
Check check_update(const Context& ctx, const LoadedConfig& config);

void check_service_url(std::string_view key, std::string_view value, Issues& issues);

// State sampling.
void probe_state_path(std::string_view label, const std::filesystem::path& path, bool required, Issues& issues,
                      Details& details);
void sample_jsonl(std::string_view label, const std::filesystem::path& path, bool session, Details& details,
                  Issues& issues);
std::optional<std::filesystem::path> newest_log_file(const std::filesystem::path& dir);
bool is_log_file_name(const std::filesystem::path& path);

// External programs.
struct ProbeResult {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
  bool timed_out = false;
};
inline constexpr std::chrono::seconds kProbeTimeout{2};

std::optional<std::filesystem::path> find_on_path(std::string_view name, const dovek_env::Environment& env);
ProbeResult run_probe(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::optional<std::filesystem::path>& cwd, const dovek_env::Environment& env,
                      std::chrono::milliseconds timeout = kProbeTimeout);
void record_probe(std::string_view label, const ProbeResult& result, Details& details, Issues& issues);
Check check_git(const Context& ctx);
Check check_tools(const Context& ctx);

// Network.
void probe_endpoint(const dovek_http::Client& client, std::string_view label, std::string_view url, Details& details,
                    Issues& issues);
Check check_connectivity(const Context& ctx, const dovek_config::Config& config);
Check check_models(const Context& ctx, const dovek_config::Config& config);
Check check_playwright(const Context& ctx, const dovek_config::Config& config, bool launch);

// The four checks that wait on the network or other programs, run together: git, connectivity,
// models, playwright.
std::vector<Check> async_checks(const Context& ctx, const dovek_config::Config& config, bool launch);

// MCP, memory, computer use.
Issue inline_secret_issue(std::string_view server, std::string_view field, std::string_view remedy);
Check check_mcp(const Context& ctx, const dovek_config::Config& config);
Check check_memory(const Context& ctx, const dovek_config::Config& config, bool no_memory);
Check check_computer(const Context& ctx, const dovek_config::Config& config);

}  // namespace velmora::cmd::doctor
