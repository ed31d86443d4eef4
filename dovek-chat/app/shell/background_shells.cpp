/*
 * Asks a server for the session's background processes, or to stop them, and turns the answer into
 * styled transcript lines. `list` and `stop` each await one request, format its outcome with
 * `listed` or `stopped`, and pass the lines to the commit callback. A failed request becomes a dim
 * line, so the error these commands return comes from the commit alone. `SessionShellServer`
 * supplies the answers by forwarding to the chat's session.
 */
#include "dovek-chat/app/shell/background_shells.h"

#include "async/awaitable.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/shell.h"
#include "dovek-tui/display/processes.h"

namespace dovek_chat::app::shell::background_shells {

using dovek_async::Async;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Span;
using dovek_tui::custom_terminal::buffer::Style;
using dovek_tui::display::processes::sanitize_process_text;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;

namespace {

constexpr size_t kOutputLines = 3;

Line dimmed(std::string text) { return Line({Span{.text = std::move(text), .style = Style{.add = modifier::kDim}}}); }

}  // namespace

std::vector<Line> listed(const std::vector<ListedProcess>& processes) {
  std::vector<Line> lines;
  lines.push_back(Line({Span{.text = "Background terminals", .style = Style{.add = modifier::kBold}}}));
  if (processes.empty()) {
    lines.push_back(dimmed("  no terminals running"));
    return lines;
  }
  for (const auto& p : processes) {
    // Command and output text come from other programs and may hold control characters, which must
    // not reach the terminal as they are.
    lines.push_back(Line::raw("  \u2022 " + std::to_string(p.id) + "  " + sanitize_process_text(p.command)));
    // Keeps the first lines received, not the last: of ten output lines, 0 to 2 are shown.
    for (size_t i = 0; i < p.output.size() && i < kOutputLines; ++i)
      lines.push_back(dimmed("      " + sanitize_process_text(p.output[i])));
  }
  return lines;
}

// The checks go from outside in, as each dereference needs the one before it. An empty optional
// and a count of 0 differ: the first is an unexpected answer, the second means nothing was
// running.
Line stopped(const std::expected<std::optional<uint64_t>, std::string>& outcome) {
  if (!outcome) return dimmed(outcome.error());
  if (!*outcome) return dimmed("The Dovek server did not stop its processes");
  if (**outcome == 0) return dimmed("\u2022 no background shell processes");
  return dimmed("\u2022 stopped " + std::to_string(**outcome) + " background shell process(es)");
}

SessionShellServer::SessionShellServer(std::shared_ptr<dovek_chat::session::ServerSession> session)
    : session_(std::move(session)) {}

Async<std::expected<std::vector<ListedProcess>, std::string>> SessionShellServer::list_processes() {
  using Result = std::expected<std::vector<ListedProcess>, std::string>;
  // The coroutine's own reference keeps the session alive while it is suspended, even if this
  // object is destroyed meanwhile.
  auto keep = session_;
  auto op = dovek_chat::session::shell::list_processes(*keep);
  auto listed = co_await std::move(op);
  if (!listed) co_return Result(std::unexpected(std::move(listed.error().message)));
  std::vector<ListedProcess> out;
  out.reserve(listed->size());
  for (auto& p : *listed)
    out.push_back({.id = p.process_id, .command = std::move(p.command), .output = std::move(p.recent_output)});
  co_return Result(std::move(out));
}

Async<std::expected<std::optional<uint64_t>, std::string>> SessionShellServer::stop_processes() {
  auto keep = session_;
  auto op = dovek_chat::session::shell::stop_processes(*keep);
  co_return co_await std::move(op);
}

// `server` and `commit` are held by reference across the suspension, so the caller must keep both
// alive until the command finishes.
Async<std::expected<void, std::string>> list(ShellServer& server, const Commit& commit) {
  auto op = server.list_processes();
  auto processes = co_await std::move(op);
  if (!processes) co_return commit({dimmed(processes.error())});
  co_return commit(listed(*processes));
}

Async<std::expected<void, std::string>> stop(ShellServer& server, const Commit& commit) {
  auto op = server.stop_processes();
  auto outcome = co_await std::move(op);
  co_return commit({stopped(outcome)});
}

}  // namespace dovek_chat::app::shell::background_shells
