#include "dovek-app-server/backend/attach.h"

#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/user_input.h"

namespace dovek_app_server::backend {

void attach_viewer(const subscribers::Subscribers& subscribers, subscribers::ClientId client,
                   transport::Outbound outbound, subscribers::Watcher watcher,
                   dovek_protocol::v1::ThreadStarted& started, const approval::RemoteApprovalPrompter& approvals,
                   const user_input::RemoteUserInputPrompter& questions) {
  subscribers.add(client, std::move(outbound), std::move(watcher), started);
  // Registered first: whatever the session sends from now on reaches the client through the
  // subscribers, so a question asked meanwhile is not missed.
  approvals.replay(client);
  questions.replay(client);
}

}  // namespace dovek_app_server::backend
