#pragma once

// The account sign-in dialog in the inline viewport: it starts the driver's preferred flow, shows
// what the flow reports, lets the user pick another method or cancel, and hands back the
// success once the user confirms it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "dovek-chat/app/account/account_auth/driver.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/event.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/custom_terminal/terminal.h"

namespace dovek_chat::app::account::account_auth {

inline constexpr std::string_view kMenuHint = "up/down navigate | enter select | esc cancel";
inline constexpr std::string_view kSignedOutHint = "enter sign in | esc exit";

struct Starting {
  SignInMethod method = SignInMethod::Browser;
};
struct InBrowser {
  std::string url;
};
struct WithDeviceCode {
  std::string url;
  std::string code;
};
struct Choose {
  std::optional<std::string> error;
  uint8_t selected = 0;  // browser, device code, cancel
};
struct SignedOut {};
struct Done {
  std::string account;
};

struct DialogState {
  std::variant<Starting, InBrowser, WithDeviceCode, Choose, SignedOut, Done> phase;

  void apply_update(const AccountAuthUpdate& update);
};

// The dialog's box over `area`: the purpose's title in the border, then its first line, an empty
// line and the phase's lines, wrapped to the inner width.
void render_auth_widget(const DialogState& state, AuthPurpose purpose,
                        dovek_tui::custom_terminal::buffer::Buffer& buffer,
                        const dovek_tui::custom_terminal::buffer::Rect& area);

// The terminal's input as the dialog reads it; none at the end of input or on a read error.
class TerminalEvents {
 public:
  virtual ~TerminalEvents() = default;
  [[nodiscard]] virtual dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> next_event() = 0;
};

// The terminal's input read from a duplicate of `fd` as the composer reads it (each read waits
// until the terminal is readable); the descriptor's flags are put back when the events go.
class FdTerminalEvents final : public TerminalEvents {
 public:
  FdTerminalEvents(dovek_async::Executor ex, int fd);
  ~FdTerminalEvents() override;
  [[nodiscard]] dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> next_event() override;

 private:
  int flags_ = -1;
  // A copy of `fd` through which the flags are put back.
  int restore_ = -1;
  composer::terminal_input::TerminalInput input_;
};

// The confirmed success; none when the user cancelled or the input ended; a drawing error.
using DialogResult = std::expected<std::optional<AccountAuthSuccess>, dovek_fs::io::IoError>;

[[nodiscard]] dovek_async::Async<DialogResult> run_dialog(std::shared_ptr<AccountAuthDriver> driver,
                                                          AuthPurpose purpose,
                                                          dovek_tui::custom_terminal::terminal::Terminal& terminal,
                                                          TerminalEvents& events);

// Runs the dialog for one request and answers it; a drawing error leaves the request unanswered
// and is returned.
[[nodiscard]] dovek_async::Async<dovek_tui::custom_terminal::terminal::IoResult> run_dialog_host(
    AccountDialogRequest request, dovek_tui::custom_terminal::terminal::Terminal& terminal, TerminalEvents& events);

// No loop of the interface ran the dialog (its receiver had gone, or it dropped the request).
struct NoDialog {};
using SignInAnswer = std::variant<std::optional<AccountAuthSuccess>, NoDialog>;

// From any task: posts a dialog request on the interface's channel and waits for its answer.
[[nodiscard]] dovek_async::Async<SignInAnswer> request_sign_in(const event::AppEventSender& events,
                                                               std::shared_ptr<AccountAuthDriver> driver,
                                                               AuthPurpose purpose);

}  // namespace dovek_chat::app::account::account_auth
