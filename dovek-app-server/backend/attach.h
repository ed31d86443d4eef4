#pragma once

// Attaching a client to a session of the program's own engine: the client becomes the viewer
// and is caught up (the thread with its new viewer token, the running turn so far), then shown,
// to it alone, the approvals and then the questions still waiting for an answer. The caller
// holds the session's subscriber lock, so two attachments to one session run one after the other.

#include "dovek-app-server/subscribers.h"
#include "dovek-app-server/transport.h"

namespace dovek_protocol::v1 {
struct ThreadStarted;
}
namespace dovek_app_server::approval {
class RemoteApprovalPrompter;
}
namespace dovek_app_server::user_input {
class RemoteUserInputPrompter;
}

namespace dovek_app_server::backend {

// `started` is the thread as this client is shown it; it comes back with the viewer token.
void attach_viewer(const subscribers::Subscribers& subscribers, subscribers::ClientId client,
                   transport::Outbound outbound, subscribers::Watcher watcher,
                   dovek_protocol::v1::ThreadStarted& started, const approval::RemoteApprovalPrompter& approvals,
                   const user_input::RemoteUserInputPrompter& questions);

}  // namespace dovek_app_server::backend
