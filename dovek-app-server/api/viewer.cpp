/*
 * Decides, from the viewed session's state and the hub's mode, whether a connection may leave its
 * thread.
 */
#include "dovek-app-server/api/viewer.h"

#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/hub.h"

namespace dovek_app_server::api::viewer {

namespace v1 = dovek_protocol::v1;

namespace {
std::unexpected<v1::Error> conflict(std::string_view text) {
  return std::unexpected(v1::Error{v1::ErrorCode::Conflict, std::string(text)});
}
}  // namespace

std::expected<void, v1::Error> replace_thread(const backend::Session* viewed, const hub::SessionHub& hub) {
  if (viewed == nullptr) return {};
  // Checked first, so a side conversation with a running turn gets this refusal, whichever kind of
  // hub it is.
  if (viewed->is_side()) return conflict(kSideConversation);
  if (hub.is_exclusive() && viewed->turn_running()) return conflict(kTurnRunning);
  return {};
}

}  // namespace dovek_app_server::api::viewer
