#pragma once

// `velmora update --host`: asks another of the user's machines, through the relay, to update
// itself (or to report its last update) and prints what it answers.

#include <expected>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_config::paths {
class Paths;
}

namespace velmora::cmd {

// `args.host` is set. The exit status, or the error the start-up prints.
[[nodiscard]] std::expected<int, velmora_program::CliError> remote_update(const velmora_program::UpdateArgs& args,
                                                                          const dovek_config::paths::Paths& paths);

}  // namespace velmora::cmd
