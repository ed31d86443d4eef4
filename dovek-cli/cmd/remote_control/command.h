#pragma once

// `velmora remote-control on|off|status`.

#include <cstdio>
#include <expected>

#include "config/paths.h"
#include "dovek-cli/base/cli.h"
#include "dovek-cli/base/error.h"
#include "env/environment.h"

namespace velmora::cmd::remote_control {

inline constexpr std::string_view kCommandLineOn = "velmora remote-control on";

// Results go to `out`, failures and not-connected outcomes to `err`; the exit status.
[[nodiscard]] std::expected<int, CliError> run(const RemoteControlCommand& command,
                                               const dovek_config::paths::Paths& paths,
                                               const dovek_env::Environment& env, std::FILE* out = stdout,
                                               std::FILE* err = stderr);

}  // namespace velmora::cmd::remote_control
