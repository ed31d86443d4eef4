#pragma once

// The agents stage on the whole screen: fed with a catalog pass of every source the session can
// reach, one pass after another while it is open, its keys routed to it and its grouping saved.
// Choosing a session asks the App to leave for it; the resume loop then opens it.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/account/account_auth_host.h"
#include "dovek-chat/app/background_work.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/drawing/full_screen.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/live_turn/live_turn.h"
#include "dovek-chat/app/side/conversation_switch.h"
#include "dovek-chat/app/turn/host.h"
#include "dovek-chat/session/catalog.h"
#include "dovek-tui/stage/stage.h"

namespace dovek_chat::app::composer::terminal_input {
class TerminalInput;
}

namespace dovek_chat::app::stage {

inline constexpr std::string_view kStillSending = "The current message is still being sent. Try again once it starts.";
inline constexpr std::string_view kQueuedSettling =
    "A queued message is settling. Try again when it has been accepted.";
inline constexpr std::string_view kOpening = "Opening session\u2026";
inline constexpr std::string_view kOpenTimedOut = "Opening the session timed out";
inline constexpr std::chrono::seconds kOpenTimeout{10};

// Opens the chosen session on its server and arranges the switch to it: success, or the text
// why not.
using OpenSession = std::function<dovek_async::Async<std::expected<void, std::string>>(dovek_tui::stage::SessionRef)>;

struct Options {
  // The places besides the current connection that serve sessions; none: the session
  // context's, and without those only the current one.
  dovek_chat::session::catalog::Discover discover{};
  // The pause after a completed pass.
  std::chrono::steady_clock::duration pass_delay = std::chrono::seconds(1);
  // Opened while a turn runs: the App's events are handled as during a turn, and no session is
  // opened before the server has accepted the turn.
  bool during_turn = false;
  // Whether that turn has ended meanwhile; an ended turn no longer holds an open back. None: it
  // runs until the stage closes.
  std::function<bool()> turn_ended{};
  // None: the saved session is opened through the session's server (`open_saved`), and without
  // a session choosing another only says that it cannot be opened here.
  OpenSession open{};
  std::chrono::steady_clock::duration open_timeout = kOpenTimeout;
};

// The sources of one pass: the discovered ones, then the current connection's (an equal one
// moved to the end).
std::vector<dovek_chat::session::catalog::Source> pass_sources(
    std::vector<dovek_chat::session::catalog::Source> discovered,
    std::optional<dovek_chat::session::catalog::Source> current);

// What the stage asked for once its loop ended.
struct Closed {
  // The session chosen to switch to.
  std::optional<dovek_tui::stage::SessionRef> open;
  // The sign-in request that closed the stage, for the inline screen.
  std::optional<sign_in::AccountDialogRequest> sign_in;
};

// How the open stage takes one application event: handled by the App (its lines held back from
// the scrollback), handled and then the stage closes, kept for after the stage, or dropped.
enum class EventRoute : uint8_t { Handle, HandleThenClose, KeepAndClose, Drop };
EventRoute route_event(const event::AppEvent& event);

// The loop alone, on `screen`; a sign-in that closes it is handed to `defer_sign_in`, for the idle
// loop to apply after the stage and any turn. The error is a failure of the terminal or of loading
// the configuration.
using DeferSignIn = std::function<void(sign_in::AccountAuthSuccess)>;
[[nodiscard]] dovek_async::Async<std::expected<Closed, std::string>> stage_loop(
    InterfaceLoop& loop, const turn::LiveTurn& turn, DeferSignIn defer_sign_in, Terminal& terminal,
    composer::terminal_input::TerminalInput& input, hosting::session_context::SessionContext& ctx,
    const Options& options, drawing::full_screen::FullScreen& screen);
// The same, deferring it in `background`.
[[nodiscard]] dovek_async::Async<std::expected<Closed, std::string>> stage_loop(
    InterfaceLoop& loop, const turn::LiveTurn& turn, BackgroundWork& background, Terminal& terminal,
    composer::terminal_input::TerminalInput& input, hosting::session_context::SessionContext& ctx,
    const Options& options, drawing::full_screen::FullScreen& screen);

// The whole stage, from entering the alternate screen to the inline viewport given back.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run(turn::TurnHost& host, Terminal& terminal,
                                                                       composer::terminal_input::TerminalInput& input,
                                                                       hosting::session_context::SessionContext& ctx,
                                                                       Options options = {});

}  // namespace dovek_chat::app::stage
