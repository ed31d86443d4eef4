#pragma once

// `velmora exec`: one prompt, one turn, then exit.

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_async {
class Runtime;
}
namespace dovek_config {
struct Config;
}
namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}

namespace velmora::cmd::exec {

// The process memory policy: allowed, use, generate.
using MemoryPolicy = std::array<bool, 3>;

struct ExecInputs {
  velmora_program::ExecArgs args;
  const dovek_config::paths::Paths* paths = nullptr;
  const dovek_config::Config* config = nullptr;
  std::string trust_target;
  bool plan = false;
  bool unattended = false;
  MemoryPolicy memory_policy{};
  std::optional<velmora_program::AgentChoice> agent;
  std::optional<std::string> organization;
  const dovek_env::Environment* env = nullptr;
  // The runtime for the run's work, made (and its libraries loaded) early by the caller; the run
  // makes its own when none. The run ends it.
  std::shared_ptr<dovek_async::Runtime> runtime;
};

// 0 for a finished run, 130 for one an interrupt stopped, 128 + the signal for one SIGTERM or
// SIGHUP stopped; otherwise the error that ends it.
// Blocks the calling thread for the whole run.
[[nodiscard]] std::expected<int, velmora_program::CliError> run(ExecInputs inputs);

// How a run ends: its status or error.
struct Outcome {
  std::expected<int, velmora_program::CliError> result;
};

// First match wins: a shutdown error, an interrupt (130), the turn's error, success (0). A token
// refresh still in flight that then failed replaces whatever was decided, a success included.
Outcome decide_outcome(std::optional<velmora_program::CliError> shutdown_error, bool cancelled,
                       std::optional<velmora_program::CliError> turn_error,
                       std::optional<velmora_program::CliError> refresh_error);

}  // namespace velmora::cmd::exec
