/*
 * Holds the out-of-line members of UserInput and builds the generated input that follows a browser
 * login fill. The record's status and origin become a sentence for the model, and the record
 * itself is kept as the input's origin.
 */
#include "dovek-core/session/turns/input.h"

namespace dovek_core::session::input {

UserInput::UserInput() = default;
UserInput::UserInput(const UserInput&) = default;
UserInput::UserInput(UserInput&&) noexcept = default;
UserInput& UserInput::operator=(const UserInput&) = default;
UserInput& UserInput::operator=(UserInput&&) noexcept = default;
UserInput::~UserInput() = default;

std::string browser_action_text(const dovek_session_store::format::CredentialFill& record) {
  using S = dovek_session_store::format::CredentialFillStatus;
  std::string_view status;
  // There is no default branch, so a new status needs its own case here; otherwise the phrase
  // stays empty.
  switch (record.status) {
    case S::Pending:
      status = "Login fill outcome not yet confirmed";
      break;
    case S::Filled:
      status = "Login filled; form not submitted";
      break;
    case S::Failed:
      status = "Login saved, but filling failed";
      break;
    case S::Cancelled:
      status = "Login fill cancelled; check the browser";
      break;
  }
  std::string out = "[Browser action completed] ";
  out += status;
  out += " \u00b7 ";
  out += record.origin;
  out +=
      ". Continue the user's existing task from the current browser state. Inspect the page before proceeding; "
      "filling a login does not mean sign-in succeeded. The user has completed the private input step.";
  return out;
}

UserInput UserInput::browser_action_complete(dovek_session_store::format::CredentialFill record) {
  UserInput in;
  // The text must be built before the next line moves the record away, since it reads the record's
  // status and origin.
  in.text = browser_action_text(record);
  in.origin.value = InputOrigin::BrowserActionComplete{std::move(record)};
  return in;
}

}  // namespace dovek_core::session::input
