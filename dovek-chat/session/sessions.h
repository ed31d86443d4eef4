#pragma once

// Pages of the saved sessions a server holds.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/session/state.h"
#include "dovek-client/client.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_tui::display::settings {
struct SessionSettings;
}
namespace dovek_chat::session {
class ServerSession;
struct OpenRequest;
}  // namespace dovek_chat::session

namespace dovek_chat::session::sessions {

inline constexpr std::string_view kNotListed = "The Dovek server did not list the sessions";
inline constexpr std::string_view kNoNewSession = "The Dovek server did not start a new session";
inline constexpr std::string_view kCannotOpen = "This session cannot open another one";
inline constexpr std::string_view kNotOpened = "The Dovek server could not open that session.";

// A saved session as the pickers and the rename show it.
struct Row {
  std::string session_id;
  std::string cwd;
  std::optional<std::string> title;  // none when the summary's is empty
  std::chrono::sys_seconds time;     // UTC
  friend bool operator==(const Row&, const Row&) = default;
};

// None when the summary's time lies outside the years -9999 to 9999.
std::optional<Row> row(const dovek_protocol::v1::SessionSummary& summary);

// The request of a new session that carries `settings` over (an external agent's only its model
// and backend).
dovek_protocol::v1::ThreadStartRequest thread_start(const dovek_tui::display::settings::SessionSettings& settings);

// Starts the new session in the ready session's folder (unless the request names one) and moves
// the session to it. The session must outlive the call.
[[nodiscard]] dovek_async::Async<std::expected<void, ServerTurnError>> start_new(
    ServerSession& session, dovek_protocol::v1::ThreadStartRequest request);

// Opens another session through the chat's opener and leaves it for the interface to switch to.
[[nodiscard]] dovek_async::Async<std::expected<void, ServerTurnError>> open(ServerSession& session,
                                                                            OpenRequest request);
// `open` of the saved session `session_id`.
[[nodiscard]] dovek_async::Async<std::expected<void, ServerTurnError>> open_saved(ServerSession& session,
                                                                                  std::string session_id);

// The current session among the saved ones, page after page; none when it is not saved (yet).
[[nodiscard]] dovek_async::Async<std::expected<std::optional<Row>, ServerTurnError>> own_row(ServerSession& session);

struct Page {
  std::vector<dovek_protocol::v1::SessionSummary> sessions;
  std::optional<std::string> next_cursor;  // none on the last page
};

// The page before `before` (the first page without it).
[[nodiscard]] dovek_async::Async<std::expected<Page, ServerTurnError>> list_page(dovek_client::SessionClient client,
                                                                                 std::optional<std::string> before);

// Every saved session, page after page, until the last page or a next cursor that was asked for
// already (a server that hands one back again would be asked for pages without end).
[[nodiscard]] dovek_async::Async<std::expected<std::vector<dovek_protocol::v1::SessionSummary>, ServerTurnError>>
list_all(dovek_client::SessionClient client);

}  // namespace dovek_chat::session::sessions
