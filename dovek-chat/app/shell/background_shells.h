#pragma once

// `/ps` and `/stop`: the session's background shell processes, listed or stopped by the server,
// shown as lines in the transcript.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_chat::session {
class ServerSession;
}

namespace dovek_chat::app::shell::background_shells {

struct ListedProcess {
  uint64_t id = 0;
  std::string command;
  std::vector<std::string> output;  // recent lines, in the server's order
};

// What the two commands ask of the server session.
class ShellServer {
 public:
  virtual ~ShellServer() = default;
  // The processes, or the failure's text.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::vector<ListedProcess>, std::string>> list_processes() = 0;
  // The count the server stopped; none when it answered with anything else; or the failure's
  // text (readiness and client errors).
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::optional<uint64_t>, std::string>> stop_processes() = 0;
};

// The two requests sent to the daemon through the chat's server session.
class SessionShellServer final : public ShellServer {
 public:
  explicit SessionShellServer(std::shared_ptr<dovek_chat::session::ServerSession> session);
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<ListedProcess>, std::string>> list_processes() override;
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<uint64_t>, std::string>> stop_processes() override;

 private:
  std::shared_ptr<dovek_chat::session::ServerSession> session_;
};

// Commits lines to the transcript; an error ends the command with it.
using Commit = std::function<std::expected<void, std::string>(std::vector<dovek_tui::custom_terminal::buffer::Line>)>;

// The listing: a bold heading, then each process with at most three of its output lines.
std::vector<dovek_tui::custom_terminal::buffer::Line> listed(const std::vector<ListedProcess>& processes);

// The one dim line of a stop's outcome.
dovek_tui::custom_terminal::buffer::Line stopped(const std::expected<std::optional<uint64_t>, std::string>& outcome);

[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> list(ShellServer& server, const Commit& commit);
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> stop(ShellServer& server, const Commit& commit);

}  // namespace dovek_chat::app::shell::background_shells
