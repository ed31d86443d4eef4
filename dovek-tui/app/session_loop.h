#pragma once

// One server session shown in the terminal from its first frame until the user leaves it: the
// session task that opens it on the Dovek server and routes its events, the App with the first
// lines, then the main dispatch on the main view or on a side conversation's, switching between
// them, until the dispatch asks to leave or fails.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-tui/app/turn_host.h"
#include "dovek-tui/event.h"
#include "dovek-tui/server_session.h"
#include "dovek-tui/server_session/recover.h"

namespace dovek_tui::app::session_loop {

inline constexpr std::string_view kNoSideOpener = "This client cannot attach side conversations";
inline constexpr std::string_view kSideNotOpened = "The server did not open a side conversation";
inline constexpr std::string_view kSideNotDiscarded = "The server did not discard the side conversation";
inline constexpr std::string_view kSideUnavailable = "side view is unavailable";

struct Inputs {
  Terminal* terminal = nullptr;
  dovek_async::Executor executor;
  dovek_async::Executor blocking;
  // The session's opening on the server, and how it opens again after a lost connection.
  server_session::recover::Opening opening;
  std::optional<server_session::recover::Reopener> reopener;
  server_session::Reach reach;
  // When set, builds the main conversation's session task from its route state and the App's
  // event sender (through which work outside the interface reaches this session), in place of
  // opening, reopener and reach.
  std::function<server_session::recover::Inputs(server_session::route::RouteState, event::AppEventSender)> main_task;
  // Opens a session on a thread the server made (a side thread); none: no side conversations.
  std::function<server_session::recover::Opening(dovek_protocol::v1::ThreadInfo)> open_thread;
  std::filesystem::path history_path;
  std::filesystem::path cwd;
  // Lines shown before the transcript (notices of the start).
  std::vector<std::string> notices;
  bool animate = true;
  bool plan_mode = false;
  std::function<dovek_async::Async<turn_host::SignInAgain>()> sign_in_again;
  std::shared_ptr<const host_dispatcher::HostDispatcher> host;
  // The status line's configuration, read once per session shown; none: the built-in rows.
  App::StatusLineLoad status_line_load;
  // Told the session's id when the loop leaves (none: nothing to resume).
  std::function<void(std::optional<std::string>)> left_session;
};

[[nodiscard]] dovek_async::Async<server_session::LoopOutcome> run_loop(Inputs in);

}  // namespace dovek_tui::app::session_loop
