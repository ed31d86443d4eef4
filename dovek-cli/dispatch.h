#pragma once

// The last start-up phase: runs the chosen mode with what start-up built and returns how it
// ended. The commands that start-up answers earlier never arrive here.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_async {
class Runtime;
}
namespace dovek_env {
class Environment;
}
namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config

namespace velmora::cli {

// A command that did its work (status 0), or one that has already told the user what went wrong
// and ends the process with its failure status (130 after an interrupt) and no further output.
struct Completion {
  int status = 0;
  bool success() const { return status == 0; }
};

// The error form is printed by start-up after "error: " with status 1.
using CommandOutcome = std::expected<Completion, velmora_program::CliError>;

// Exit status 0 is success; any other status is the failure-status form with that status.
CommandOutcome outcome_of(std::expected<int, velmora_program::CliError> status);

struct MemorySwitches {
  bool allowed;
  bool use;
  bool generate;
};

// What start-up resolved for the run: the global options stay on `cli`.
struct DispatchInputs {
  const dovek_config::Config* config;
  const dovek_config::paths::Paths* paths;
  const dovek_env::Environment* env;
  std::optional<std::string> trust_target;
  MemorySwitches memory;
  std::shared_ptr<dovek_async::Runtime> work;
  // The process's start: the chat counts the totals of its own start-up phases from it.
  std::chrono::steady_clock::time_point started_at;
};

// Runs the chat when `cli.command` is empty, else the subcommand.
[[nodiscard]] CommandOutcome dispatch(const velmora_program::Cli& cli, DispatchInputs in);

// Why a command never reaches the dispatch; none for the commands it runs.
std::optional<std::string> handled_earlier(const velmora_program::Commands& command);

}  // namespace velmora::cli
