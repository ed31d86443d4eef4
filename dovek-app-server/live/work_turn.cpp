/*
 * Wraps a turn event in a notification under the session's thread id and the given turn id, then
 * sends that frame to the session's subscribers, ignoring the send's result.
 */
#include "dovek-app-server/live/work_turn.h"

#include <utility>

#include "dovek-app-server/live/session.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;

void send_turn_event(const LiveSession& session, const std::string& turn_id, v1::TurnEvent event) {
  v1::Notification n;
  n.set_turn_event_notification() =
      v1::TurnEventNotification{.thread_id = session.thread_id(), .turn_id = turn_id, .event = std::move(event)};
  v1::ServerFrame f;
  f.set_notification() = std::move(n);
  (void)session.subscribers().send(f);
}

}  // namespace dovek_app_server::live
