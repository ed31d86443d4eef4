#pragma once

// What a live session holds for the work it starts by itself, and the sources that feed it.

#include <functional>
#include <memory>
#include <optional>

#include "async/admission.h"
#include "dovek-app-server/live/cloud_tasks.h"
#include "dovek-app-server/live/next.h"
#include "dovek-app-server/live/peers.h"
#include "dovek-app-server/live/session_automations.h"

namespace dovek_app_server::live {

// A ticket through the hub's way in taken without waiting; none while a stop or a retirement is
// under way or once the hub is closed.
using OwnWorkGate = std::function<std::optional<dovek_async::Admission::Ticket>()>;

// The sources of a session's own work, each absent when the session has none.
struct OwnWorkSources {
  std::shared_ptr<dovek_runtime::root_messaging::delivery::Deliveries> peer_inbox;
  // The root messaging that feeds `peer_inbox`; stopped with the session.
  std::shared_ptr<const dovek_runtime::root_messaging::RootMessagingRuntime> root_messaging;
  std::shared_ptr<dovek_runtime::automations::Automations> automations;
  std::optional<cloud_tasks::SessionCloudTasks> cloud_tasks;
  OwnWorkGate gate;
};

struct OwnWork {
  explicit OwnWork(backend::SessionLoop loop) : next(std::move(loop)) {}
  next::NextWork next;
  // Set once, before the session is shared.
  std::optional<peers::Peers> peers;
  std::optional<automations::SessionAutomations> automations;
  std::optional<cloud_tasks::SessionCloudTasks> cloud_tasks;
  OwnWorkGate gate;
};

}  // namespace dovek_app_server::live
