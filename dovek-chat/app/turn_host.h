#pragma once

// What the interface does from the start of a turn to its end: the turn itself runs on the
// server (started, or followed when the server runs it already) while the loop here keeps
// drawing, routes keys as they are routed during a turn, applies the events the server session
// posts, and sends queued messages into the running turn as steering input, one at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-chat/app/account/account_auth/driver.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/session/catalog.h"
#include "dovek-chat/session/session.h"
#include "dovek-client/cancel.h"

namespace dovek_chat::app::terminal_input {
class TerminalInput;
}
namespace dovek_chat::app::skill_catalogue {
class SkillCatalogue;
}
namespace dovek_chat::app::browser {
class BrowserMenu;
}
namespace dovek_chat::app::models::model_catalogue {
class ModelCatalogue;
}
namespace dovek_chat::app::plugins::integrations_service {
class IntegrationsService;
}
namespace dovek_chat::app::account::chat_account {
class ChatAccount;
}
namespace dovek_chat::app::mcp::mcp_service {
class McpService;
}
namespace dovek_chat::app::voice::voice_service {
class VoiceService;
}
namespace dovek_chat::app::remote::remote_service {
class RemoteControl;
}
namespace dovek_chat::app::memory::memory_service {
class ChatMemory;
}
namespace dovek_chat::app::status_service {
class StatusService;
}

namespace dovek_chat::app::turn_host {

// How the account dialog that a turn asked for ended.
enum class SignInAgain : uint8_t { Cancelled, SameAccount, OtherAccount };

inline constexpr std::string_view kSignedInAsOther = "You signed in as someone else; this chat moves to a new session.";
inline constexpr std::string_view kSignedInAgain =
    "You are signed in again. The turn stopped partway; send a message to go on.";

// The chat's server session as the hosts use it. The chat wires every service below; one left
// out (by a test that needs none of its commands) makes a host that needs it end its step with
// `missing_service`.
struct SessionContext {
  std::shared_ptr<dovek_chat::session::ServerSession> session;
  // The running turn's interrupt: Esc and Ctrl+C set it.
  dovek_client::cancel::Cancellation cancel;
  dovek_async::Executor blocking;
  // Shows the account dialog after the server asked for a new sign-in; none: no dialog here, as
  // if it was cancelled.
  std::function<dovek_async::Async<SignInAgain>()> sign_in_again;
  // The base of `/status`, the rows the chat knows without its session; none: `/status` prints
  // nothing.
  std::shared_ptr<const status_service::StatusService> status;
  // The skills and custom commands a draft can name and /skills lists.
  std::shared_ptr<const skill_catalogue::SkillCatalogue> skills{};
  // The `/browser` menu.
  std::shared_ptr<const browser::BrowserMenu> browser{};
  // The models the pickers offer and who is signed in for them; none: no models to pick.
  std::shared_ptr<const models::model_catalogue::ModelCatalogue> models{};
  // The plugin integrations of the chat's account.
  std::shared_ptr<const plugins::integrations_service::IntegrationsService> integrations{};
  // The account the chat's calls to the maker's services go out as, read again after a sign-in;
  // none: nothing to read again.
  std::shared_ptr<account::chat_account::ChatAccount> account{};
  // The MCP dialog's actions; its reload needs none.
  std::shared_ptr<const mcp::mcp_service::McpService> mcp{};
  // Voice calls for the chat's account.
  std::shared_ptr<const voice::voice_service::VoiceService> voice{};
  // Remote control of the chat's state root.
  std::shared_ptr<const remote::remote_service::RemoteControl> remote{};
  // The chat's long-term memory, for /memory, /remember and /forget.
  std::shared_ptr<const memory::memory_service::ChatMemory> memory{};
  // The state root's files (config.toml, config.lock).
  std::optional<dovek_config::paths::Paths> paths{};
  // How /login signs in.
  std::shared_ptr<account::account_auth::AccountAuthDriver> sign_in{};
  // The other servers the agents stage lists sessions of; none: only the session's own.
  dovek_chat::session::catalog::Discover stage_sources{};
};

// The error of a host whose service the context lacks. The chat wires every service of its
// context, so this is a fault of the code that built the context, never an answer to the user.
std::string missing_service(std::string_view service);

struct NewTurn {
  dovek_chat::session::Message message;
};
struct FollowTurn {
  std::optional<std::string> shell_line;
  // A turn another client or agent started; none: this client's own.
  std::optional<std::string> turn_id{};
  // Time the turn already ran while shown, before it was left and taken up again.
  std::chrono::steady_clock::duration ran{};
};
// The context's compaction, which the server runs as a turn of this client.
struct CompactTurn {};
using TurnInput = std::variant<NewTurn, FollowTurn, CompactTurn>;

// The turn on the server, to its end: none when it ended normally.
[[nodiscard]] dovek_async::Async<std::optional<dovek_chat::session::TurnError>> drive_turn(SessionContext& ctx,
                                                                                           TurnInput input);

// What routing a key during a turn asks of the turn loop.
enum class StreamingKind : uint8_t {
  Handled,
  Voice,
  OpenTranscript,
  AgentsStage,
  SkillsPicker,
  FastMode,
  ThemePicker,
  Rename,
  RenameDialogResult,
  StatusLinePicker,
  Status,
  McpDialog,
  Changelog,
  ApplyPickerOutcome,
  ListBackgroundProcesses,
  StopBackgroundProcesses,
  ClearScreen,
  SideAction,
};
struct StreamingOutcome {
  StreamingKind kind = StreamingKind::Handled;
  std::string argument{};
  std::optional<SideRequest> side{};
  std::optional<dialog_action::Rename> rename{};  // RenameDialogResult
};

// One terminal event during a turn (`mode` 0 in the turn host).
StreamingOutcome route_streaming_event(App& app, const dovek_tui::custom_terminal::input::Event& event,
                                       const dovek_client::cancel::Cancellation& cancel, int mode = 0);

// A dialog's choice while the turn runs: a fork is refused; in `mode` 0 an MCP change closes the
// dialog and a new title is saved at once; the rest waits in the queue for the turn's end.
StreamingOutcome dialog_choice_during_turn(App& app, DialogAction action, int mode);

// Sends the first queued message into the running turn when nothing holds it back.
[[nodiscard]] dovek_async::Async<void> steering_step(App& app, SessionContext& ctx);
// Whether the step above has a message to send now.
bool steering_due(const LiveTurn& turn, const InputArea& input, const SessionContext& ctx);

// The loop alone: until the turn ends (its failure, if any) or the App asks to leave or for a
// side conversation. The error is a failure of the terminal.
using LoopResult = std::expected<std::optional<dovek_chat::session::TurnError>, IoError>;
[[nodiscard]] dovek_async::Async<LoopResult> turn_loop(App& app, Terminal& terminal,
                                                       terminal_input::TerminalInput& input, SessionContext& ctx,
                                                       TurnInput turn);

// The whole turn with the work after it: the turn finalised in the App. The error is one the
// transcript does not show.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run_turn(App& app, Terminal& terminal,
                                                                            terminal_input::TerminalInput& input,
                                                                            SessionContext& ctx, TurnInput turn);

}  // namespace dovek_chat::app::turn_host
