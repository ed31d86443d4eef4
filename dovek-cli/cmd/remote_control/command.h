#pragma once

// `velmora remote-control on|off|status`.

#include <cstdio>
#include <expected>
#include <functional>

#include "config/paths.h"
#include "env/environment.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace velmora::cmd::remote_control {

inline constexpr std::string_view kCommandLineOn = "velmora remote-control on";

// The sign-in of `velmora login`, choosing its flow itself; its failure with its causes.
using SignIn = std::function<std::expected<void, velmora_program::CliError>()>;

// Results go to `out`, failures and not-connected outcomes to `err`; the exit status. `on` that
// needs a sign-in runs `sign_in` first when `at_terminal` (standard input and `err` are
// terminals), and otherwise says how to sign in.
[[nodiscard]] std::expected<int, velmora_program::CliError> run(const velmora_program::RemoteControlCommand& command,
                                                                const dovek_config::paths::Paths& paths,
                                                                const dovek_env::Environment& env,
                                                                const SignIn& sign_in = {}, std::FILE* out = stdout,
                                                                std::FILE* err = stderr);
[[nodiscard]] std::expected<int, velmora_program::CliError> run(const velmora_program::RemoteControlCommand& command,
                                                                const dovek_config::paths::Paths& paths,
                                                                const dovek_env::Environment& env,
                                                                const SignIn& sign_in, bool at_terminal, std::FILE* out,
                                                                std::FILE* err);

}  // namespace velmora::cmd::remote_control
