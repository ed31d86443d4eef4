#pragma once

// The session's model, reasoning effort, serving mode and plan mode, changed from the terminal.
// The server makes every change; what is said comes from the settings it answers with, and a model
// change it accepted is saved as the default of new chats.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/settings/lines.h"
#include "dovek-chat/app/status_line/session_status.h"
#include "dovek-chat/session/session.h"
#include "dovek-tui/display/settings.h"

namespace dovek_chat::app::settings::settings_host {

// A failure of the terminal, which ends the caller's step.
using Fault = std::string;
// The server's settings after a change, or the text of why there are none.
using Answer = std::expected<SessionSettings, std::string>;

inline constexpr std::string_view kSignInFirst = "Sign in with /login to use a Velmora model.";
inline constexpr std::string_view kFastPending = "A Fast mode change is already pending.";
inline constexpr std::string_view kFastUsage = "usage: /fast [on|off|ultra_fast|status]";
inline constexpr std::string_view kOnlyStandard = "Only Standard is available for this model.";

// The change that sets only the mode, only the serving mode, or the model and effort (the effort
// kept when none is given).
dovek_chat::session::SettingsChange mode_change(dovek_protocol::v1::SessionMode mode);
dovek_chat::session::SettingsChange speed_change(dovek_protocol::v1::Speed speed);
dovek_chat::session::SettingsChange model_change(std::optional<std::string> model, std::optional<Effort> effort);

// What `/fast {argument}` asks for: a serving mode, the status line, the dialog, or the usage line.
struct FastRequest {
  enum class Kind : uint8_t { Dialog, Speed, Status, Usage };
  Kind kind = Kind::Usage;
  dovek_protocol::v1::Speed speed = dovek_protocol::v1::Speed::Unspecified;
  friend bool operator==(const FastRequest&, const FastRequest&) = default;
};
FastRequest fast_request(std::string_view argument);

// The Fast mode dialog for the first mode above standard among `modes` (its toggle on when that
// mode is `requested`); none when the model has only Standard.
std::optional<dialogs::dialog::FastMode> fast_dialog(const std::vector<int32_t>& modes,
                                                     dovek_protocol::v1::Speed requested);
// The argument of `/fast` that asks for serving mode `speed`.
std::string speed_name(dovek_protocol::v1::Speed speed);

// "(model: {}, history cleared, new session: {})", the model named as the picker names it.
std::string new_session_line(std::string_view provider, std::string_view model, std::string_view session_id);

// What a change of model or serving mode acts on: the transcript, the loop, which starts the
// conversation over for a model of another provider, and the status's pending Fast mode change.
struct Parts {
  hosting::TranscriptWriter& out;
  InterfaceLoop& loop;
  const status_line::SessionStatus& status;
};

// The session's settings; none after their failure was committed as a notice.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<SessionSettings>, Fault>> current_settings(
    hosting::TranscriptWriter& out, Terminal& terminal, hosting::session_context::SessionContext& ctx);
// Sends the change and waits for it, then applies the App's events that came meanwhile.
[[nodiscard]] dovek_async::Async<std::expected<Answer, Fault>> apply_change(
    InterfaceLoop& loop, Terminal& terminal, hosting::session_context::SessionContext& ctx,
    dovek_chat::session::SettingsChange change);
// Sets only the mode; the failure's text when the server did not.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, Fault>> set_mode(
    InterfaceLoop& loop, Terminal& terminal, hosting::session_context::SessionContext& ctx,
    dovek_protocol::v1::SessionMode mode);
// The line that says why the new settings were not saved as the default; none when they were.
[[nodiscard]] dovek_async::Async<std::optional<std::string>> save_as_default(
    hosting::session_context::SessionContext& ctx, SessionSettings settings);

// `/model {model}` and a model picked: in this session, or in a new one for another provider.
[[nodiscard]] dovek_async::Async<std::expected<void, Fault>> change_model(Parts parts, Terminal& terminal,
                                                                          hosting::session_context::SessionContext& ctx,
                                                                          std::string provider, std::string model,
                                                                          std::optional<Effort> effort);
// `/model {argument}`: a model of the session's provider.
[[nodiscard]] dovek_async::Async<std::expected<void, Fault>> model_command(
    Parts parts, Terminal& terminal, hosting::session_context::SessionContext& ctx, std::string argument);
// `/effort {argument}`.
[[nodiscard]] dovek_async::Async<std::expected<void, Fault>> effort(hosting::TranscriptWriter& out, InterfaceLoop& loop,
                                                                    Terminal& terminal,
                                                                    hosting::session_context::SessionContext& ctx,
                                                                    std::string argument);
// `/plan [on|off]`.
[[nodiscard]] dovek_async::Async<std::expected<void, Fault>> plan(hosting::TranscriptWriter& out, InterfaceLoop& loop,
                                                                  Terminal& terminal,
                                                                  hosting::session_context::SessionContext& ctx,
                                                                  std::string argument);
// `/fast [argument]`. A change is left running; the App reports its result when it arrives. The
// Fast mode dialog, for the caller to open, when the argument asks for it.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<dialogs::dialog::FastMode>, Fault>> fast(
    Parts parts, Terminal& terminal, hosting::session_context::SessionContext& ctx, std::string argument);

// The line that reports a finished Fast mode change: the server's refusal, the new serving mode,
// or that mode with why it was not saved as the default.
std::string fast_report(const Answer& answer, const std::optional<std::string>& unsaved);

}  // namespace dovek_chat::app::settings::settings_host
