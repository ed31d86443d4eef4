#include "dovek-mcp/stdio_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "async/awaitable.h"
#include "async/task.h"
#include "child-rpc/launch.h"
#include "fs/entry.h"
#include "text/debug.h"

namespace dovek_mcp::stdio_launch {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

namespace {

constexpr std::array<std::string_view, 11> kInherited = {
    "HOME", "LOGNAME", "PATH", "SHELL", "USER", "__CF_USER_TEXT_ENCODING", "LANG", "LC_ALL", "TERM", "TMPDIR", "TZ"};
constexpr std::array<std::string_view, 21> kNetwork = {"HTTP_PROXY",
                                                       "HTTPS_PROXY",
                                                       "NO_PROXY",
                                                       "http_proxy",
                                                       "https_proxy",
                                                       "no_proxy",
                                                       "NODE_EXTRA_CA_CERTS",
                                                       "SSL_CERT_FILE",
                                                       "SSL_CERT_DIR",
                                                       "NPM_CONFIG_PROXY",
                                                       "NPM_CONFIG_HTTPS_PROXY",
                                                       "NPM_CONFIG_NOPROXY",
                                                       "NPM_CONFIG_CAFILE",
                                                       "NPM_CONFIG_CA",
                                                       "NPM_CONFIG_STRICT_SSL",
                                                       "npm_config_proxy",
                                                       "npm_config_https_proxy",
                                                       "npm_config_noproxy",
                                                       "npm_config_cafile",
                                                       "npm_config_ca",
                                                       "npm_config_strict_ssl"};

bool valid_name(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string join(const std::filesystem::path& cwd, std::string_view entry) {
  std::string base = cwd.native();
  if (!base.empty() && base.back() != '/') base += '/';
  return base + std::string(entry);
}

bool is_regular_executable(const std::string& path, bool check_access) {
  auto st = dovek_fs::file::status(path);
  if (!st || !S_ISREG(st->st_mode)) return false;
  if (check_access) return dovek_fs::file::check_access(path, X_OK).has_value();
  return (st->st_mode & 0111) != 0;
}

}  // namespace

std::expected<EnvMap, IoError> child_environment(const EnvMap& configured, const dovek_env::Environment& program_env) {
  EnvMap out;
  dovek_child_rpc::copy_allowed(out, program_env, kInherited);
  dovek_child_rpc::copy_allowed(out, program_env, kNetwork);
  for (const auto& [k, v] : configured) {
    // A NUL byte would cut the entry short in the child's environment block; a name with "="
    // would set a different variable than the one configured.
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos)
      return std::unexpected(IoError::custom(
          ErrorKind::InvalidInput, "environment variable " + dovek_text::debug_quoted(k) + " holds a NUL byte"));
    if (!valid_name(k))
      return std::unexpected(
          IoError::custom(ErrorKind::InvalidInput, "invalid environment variable name " + dovek_text::debug_quoted(k)));
    out[k] = v;
  }
  return out;
}

std::expected<std::string, IoError> absolute_path_list(std::string_view list, const std::filesystem::path& cwd) {
  std::string out;
  bool first = true;
  while (true) {
    size_t colon = list.find(':');
    std::string_view entry = list.substr(0, colon);
    std::string mapped;
    if (entry.empty()) mapped = cwd.native();
    else if (entry.front() == '/') mapped = std::string(entry);
    else mapped = join(cwd, entry);
    if (mapped.find(':') != std::string::npos)
      return std::unexpected(
          IoError::custom(ErrorKind::InvalidInput, "invalid MCP child PATH: path segment contains separator `:`"));
    if (!first) out += ':';
    out += mapped;
    first = false;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

std::expected<std::filesystem::path, IoError> resolve_program(std::string_view command, const EnvMap& child_env,
                                                              const std::filesystem::path& cwd) {
  std::string quoted = dovek_text::debug_quoted(command);
  if (command.find_first_of("/\\") != std::string_view::npos) {
    std::string path = command.front() == '/' ? std::string(command) : join(cwd, command);
    if (auto st = dovek_fs::file::status(path); !st) {
      const IoError& e = st.error();
      return std::unexpected(IoError::custom(e.kind(), "command " + quoted + " not found: " + e.message()));
    }
    if (!is_regular_executable(path, /*check_access=*/false))
      return std::unexpected(IoError::custom(ErrorKind::PermissionDenied, "command " + quoted + " is not executable"));
    return std::filesystem::path(path);
  }
  auto path = child_env.find("PATH");
  if (path == child_env.end())
    return std::unexpected(
        IoError::custom(ErrorKind::NotFound, "command " + quoted + " not found: MCP child PATH is not set"));
  auto list = absolute_path_list(path->second, cwd);
  if (!list) return std::unexpected(list.error());
  std::string_view rest = *list;
  while (true) {
    size_t colon = rest.find(':');
    std::string candidate = std::string(rest.substr(0, colon));
    if (candidate.empty() || candidate.back() != '/') candidate += '/';
    candidate += command;
    if (is_regular_executable(candidate, /*check_access=*/true)) return std::filesystem::path(candidate);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(IoError::custom(
      ErrorKind::NotFound, "command " + quoted + " not found in MCP child PATH: cannot find binary path"));
}

std::expected<std::filesystem::path, IoError> resolve_command(std::string_view command, const EnvMap& configured,
                                                              const std::filesystem::path& cwd,
                                                              const dovek_env::Environment& program_env) {
  auto env = child_environment(configured, program_env);
  if (!env) return std::unexpected(env.error());
  return resolve_program(command, *env, cwd);
}

dovek_process::Spec process_spec(const Command& command) {
  dovek_process::Spec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.cwd = command.cwd;
  spec.env = dovek_env::Environment({command.env.begin(), command.env.end()}, std::nullopt);
  return spec;
}

[[nodiscard]] std::expected<Command, IoError> build_command(std::string_view command,
                                                            const std::vector<std::string>& args,
                                                            const EnvMap& configured, const std::filesystem::path& cwd,
                                                            const dovek_env::Environment& program_env) {
  auto env = child_environment(configured, program_env);
  if (!env) return std::unexpected(env.error());
  auto program = resolve_program(command, *env, cwd);
  if (!program) return std::unexpected(program.error());
  if (auto p = env->find("PATH"); p != env->end()) {
    auto list = absolute_path_list(p->second, cwd);
    if (!list) return std::unexpected(list.error());
    p->second = std::move(*list);
  }
  return Command{std::move(*program), args, cwd, std::move(*env)};
}

dovek_async::Async<std::expected<Command, IoError>> build_command(dovek_async::Executor blocking, std::string command,
                                                                  std::vector<std::string> args, EnvMap configured,
                                                                  std::filesystem::path cwd,
                                                                  dovek_env::Environment program_env) {
  auto building = dovek_async::run_blocking(
      std::move(blocking),
      [command = std::move(command), args = std::move(args), configured = std::move(configured), cwd = std::move(cwd),
       program_env = std::move(program_env)] { return build_command(command, args, configured, cwd, program_env); });
  co_return co_await std::move(building);
}

}  // namespace dovek_mcp::stdio_launch
