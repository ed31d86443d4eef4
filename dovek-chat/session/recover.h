#pragma once

// The task that keeps one shown session open: it waits for the opening, publishes the session's
// readiness, routes its notifications and, when the connection is lost, opens the session once
// again and goes on.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/session/route.h"
#include "dovek-client/client.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::session::recover {

// A session the server opened: its thread, the connection it runs over and the notifications
// that came while it opened.
struct Opened {
  dovek_protocol::v1::ThreadInfo info;
  dovek_client::SessionClient client;
  dovek_client::Notifications notifications;
  std::vector<dovek_protocol::v1::Notification> buffered;
  // Where it is reached now, when the opening knows better than the task's inputs (a session
  // opened again may have gone from the daemon to this terminal).
  std::optional<dovek_tui::server_session::Reach> reach = std::nullopt;
};

using Opening = dovek_async::Async<std::expected<Opened, std::string>>;
// Opens a lost session again, given its session id, a backend kind and its viewer token.
using Reopener = std::function<Opening(std::string session_id, dovek_protocol::v1::Backend backend,
                                       std::optional<std::string> viewer)>;

inline constexpr std::string_view kCouldNotOpen = "The Dovek server could not open this session.";
inline constexpr std::string_view kOpenAgain =
    "The connection to the Dovek server was lost; this session is open again.";

// What a session that did not open tells: the refusal of a session that another process holds
// open, else kCouldNotOpen.
std::string not_opened_text(std::string_view error);

// "Session opened in {}" with "Desktop", "CLI" or "another viewer".
std::string opened_elsewhere_text(std::string_view viewer);

struct Inputs {
  Opening opening;
  std::optional<Reopener> reopener;
  dovek_tui::server_session::Reach reach;
  dovek_chat::session::route::RouteState state;
};

// Runs until the session cannot be opened, cannot be opened again, or another viewer took it.
[[nodiscard]] dovek_async::Async<void> run(Inputs inputs);

// Spawns `run` on `ex` as the session's task: `ServerSession::ended` and `abort_task` abort it.
// The task holds the session until it ends.
void start(Inputs inputs, const dovek_async::Executor& ex);

// Opens the lost session again through `reopener`; none when there is none, the readiness holds
// no session, or the reopening failed. While it opens, the readiness is not yet ready.
[[nodiscard]] dovek_async::Async<std::optional<Opened>> reopen(const std::optional<Reopener>& reopener,
                                                               const ServerSession& session);

}  // namespace dovek_chat::session::recover
