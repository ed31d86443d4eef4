#pragma once

// `velmora exec`: one prompt, one turn, then exit.

#include <array>
#include <expected>
#include <optional>
#include <string>

#include "dovek-cli/cli.h"
#include "dovek-cli/error.h"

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
  ExecArgs args;
  const dovek_config::paths::Paths* paths = nullptr;
  const dovek_config::Config* config = nullptr;
  std::string trust_target;
  bool plan = false;
  bool unattended = false;
  MemoryPolicy memory_policy{};
  std::optional<AgentChoice> agent;
  std::optional<std::string> organization;
  const dovek_env::Environment* env = nullptr;
};

// 0 for a finished run, 130 for one an interrupt stopped; otherwise the error that ends it.
// Blocks the calling thread for the whole run.
std::expected<int, CliError> run(ExecInputs inputs);

// The JSON result line: {"session_id":...,"model":...,"text":...,"stopped_early":...} and "\n".
std::string json_result(const std::optional<std::string>& session_id, const std::string& model, const std::string& text,
                        bool stopped_early);

}  // namespace velmora::cmd::exec
