#pragma once

// `velmora plugins`: the organization's plugins at the maker's plugin service, and the signed-in
// account's managed connections.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "async/fwd.h"
#include "dovek-runtime/plugins/service.h"
#include "env/environment.h"
#include "http/grpc_status.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_auth::refresh {
class AuthRefresher;
}
namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config

namespace velmora::cmd::plugins {

using dovek_http::grpc_status::code::kUnauthenticated;

// One service call of a subcommand other than `connections` and its output: one line per record,
// tab-separated, each text escaped so that the record stays on its line. The service's refusal
// keeps its gRPC status. A stop request ends a reading call under way as cancelled (an inspection
// then removes the files it has downloaded so far); an install or uninstall runs to its end. Blocking.
[[nodiscard]] std::expected<std::string, dovek_runtime::plugins::PluginError> run_service_command(
    const velmora_program::PluginsCommand& command, const std::string& endpoint, const std::string& token,
    const std::optional<std::string>& organization, const dovek_runtime::plugins::ChannelOptions& channel = {},
    std::stop_token stop = {});

struct PluginsInputs {
  const dovek_config::Config* config;
  const dovek_config::paths::Paths* paths;
  dovek_env::Environment env;
  std::filesystem::path cwd;
  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher;
  std::shared_ptr<const dovek_async::Executor> blocking;
  dovek_runtime::plugins::ChannelOptions channel;  // tests only
  // Requested when the command is interrupted: a reading call under way ends and leaves nothing.
  std::stop_token stop;
};

// The whole output of the command. A call the service refuses as Unauthenticated is made once
// more with a freshly refreshed token; any other refusal, and the second one, is the error.
[[nodiscard]] dovek_async::Async<std::expected<std::string, velmora_program::CliError>> run(
    velmora_program::PluginArgs args, PluginsInputs in);

}  // namespace velmora::cmd::plugins
