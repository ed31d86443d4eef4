#pragma once

// `velmora app-server attach`: a line-based chat with a session that runs on a Dovek daemon.
// Leaving it leaves the session running there.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace velmora::cmd::app_server::attach {

inline constexpr std::string_view kClientName = "velmora-attach";

// The lines announcing an approval: the kind, the request's own details (all of them, made
// inert for the terminal), and the question.
std::string approval_text(const dovek_protocol::v1::ApprovalRequest& request);

// The folder to start a new session in: --cwd, or the current folder; for another machine --cwd
// is required and sent as given, for this one it is resolved.
[[nodiscard]] std::expected<std::string, velmora_program::CliError> session_folder(
    const velmora_program::AttachArgs& args);

// Standard input cut into lines as it arrives. A line longer than one message to the daemon can
// carry can never be sent: its bytes are dropped as they come instead of being kept, and only that
// it was too long is told.
class InputLines {
 public:
  struct Line {
    std::string text;  // with its line feed, when it had one
  };
  struct TooLong {};
  using Item = std::variant<Line, TooLong>;

  // `limit`: the most bytes a line may hold before its line feed.
  explicit InputLines(size_t limit) : limit_(limit) {}
  // The lines that `bytes` completes, in order.
  std::vector<Item> feed(std::string_view bytes);
  // At the end of input: the unfinished last line, if any.
  std::optional<Item> finish();
  // The bytes kept of the unfinished line.
  size_t held() const { return pending_.size(); }

 private:
  size_t limit_;
  std::string pending_;
  bool too_long_ = false;
};

// Reads lines from standard input and prints the session's events on `out` until the user leaves.
// With --host the session is on another machine, reached through the relay of the configured
// managed-agents address under the account's sign-in.
[[nodiscard]] std::expected<void, velmora_program::CliError> run(const velmora_program::AttachArgs& args,
                                                                 const dovek_config::paths::Paths& paths,
                                                                 const dovek_config::Config& config,
                                                                 std::FILE* out = stdout);

}  // namespace velmora::cmd::app_server::attach
