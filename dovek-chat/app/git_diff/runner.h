#pragma once

// The interface's one way of running git and gh: a child with its output captured, bounded in
// time, on the async runtime.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "async/fwd.h"
#include "env/environment.h"

namespace dovek_chat::app::git_diff {

struct GitOutput {
  std::string std_out;
  std::string std_err;
  int32_t code = 0;  // -1 when a signal ended the process
};

struct GitInvocation {
  std::vector<std::string> args;  // the program first
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added to the runner's environment
};

class GitRunner {
 public:
  virtual ~GitRunner() = default;
  // The output, or the failure's text.
  [[nodiscard]] virtual dovek_async::Async<std::expected<GitOutput, std::string>> run(GitInvocation invocation) = 0;
};

// Runs the program found on the environment's PATH, standard input closed, killed with its group
// when the limit runs out or the waiting is abandoned.
class ProcessGitRunner final : public GitRunner {
 public:
  explicit ProcessGitRunner(dovek_env::Environment base = dovek_env::Environment::capture(),
                            std::chrono::milliseconds limit = std::chrono::seconds(30))
      : base_(std::move(base)), limit_(limit) {}
  [[nodiscard]] dovek_async::Async<std::expected<GitOutput, std::string>> run(GitInvocation invocation) override;

 private:
  dovek_env::Environment base_;
  std::chrono::milliseconds limit_;
};

// How a bounded run ended without an output.
struct RunFailure {
  enum Kind { Empty, Start, TimedOut } kind = Start;
  std::string cause;  // the system's text for Start
};

// The bounded run under every runner here; `base` is the child's environment before `invocation.env`.
[[nodiscard]] dovek_async::Async<std::expected<GitOutput, RunFailure>> run_bounded(const dovek_env::Environment& base,
                                                                                   GitInvocation invocation,
                                                                                   std::chrono::milliseconds limit);

}  // namespace dovek_chat::app::git_diff
