#pragma once

// The grep call: checks, resolution of the search root, `rg` as a child process and its output
// read within a byte budget and a line limit.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-tools/path_policy.h"
#include "dovek-tools/workspace/grep.h"
#include "dovek-tools/workspace/grep/args.h"
#include "dovek-tools/workspace/grep/rg.h"
#include "env/environment.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/progress.h"

namespace dovek_tools::grep {

inline constexpr size_t kByteBudget = 16384;
inline constexpr uint32_t kLineCap = 1000;

// The arguments for `rg` before "--", the pattern and the root.
std::vector<std::string> build_argv(const GrepArgs& args);

struct GrepRun {
  path_policy::PathPolicy policy;
  // Files the search must not read (the program's own credentials); may be null.
  std::shared_ptr<const path_policy::CredentialFence> fence;
  // Where rg is; when none is given, the answer of `discovery` (if any), searched along
  // `discovery_path` on first use.
  std::optional<std::filesystem::path> rg_path;
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress;
  // The environment of `rg`; without it the program's start-up one.
  std::optional<dovek_env::Environment> env{};
  // Where the look at the tree's ignore files runs; without one, on a thread of its own.
  std::function<void(std::function<void()>)> blocking{};
  std::shared_ptr<RgDiscovery> discovery{};
  std::string discovery_path{};
};

[[nodiscard]] dovek_async::Async<std::expected<std::string, GrepError>> run(GrepRun ctx, GrepArgs args);

// The kept standard error: at most 4096 bytes, cut at 4064 with a note when there was more.
std::string bound_stderr(std::string_view kept, bool more);

}  // namespace dovek_tools::grep
