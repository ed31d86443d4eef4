#pragma once

// Completion notifications: the host binds the app-server's completion outbox to the current
// owner (the signed-in account, the relay's owner subject and organisation, this machine's host
// id), reports each owed completion to the relay and removes it once the relay has taken it.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/task.h"
#include "dovek-app-server/completion_outbox.h"
#include "dovek-remote/relay.h"
#include "dovek-runtime/credentials.h"

namespace dovek_remote::notifications {

namespace outbox = dovek_app_server::completion_outbox;

struct NotificationContext {
  outbox::OutboxOwner owner;
  std::string token;  // the token the context was fetched with; the reports use it too
};

// What the delivery needs of the host.
struct Delivery {
  relay::Relay relay;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  std::shared_ptr<outbox::Outbox> outbox;
  // Where the outbox's file work runs.
  dovek_async::Executor blocking;
  std::chrono::steady_clock::duration period = std::chrono::seconds(2);
  std::chrono::steady_clock::duration pass_limit = std::chrono::seconds(15);
};

// Asks the relay whom this host's completions belong to and binds the outbox to that owner. A
// credential that is gone for good unbinds it. `stale` is the caller's: the token the relay last
// refused, updated here.
[[nodiscard]] dovek_async::Async<std::expected<NotificationContext, relay::Status>> fetch_context(
    const Delivery& delivery, const std::string& host_id, std::optional<std::string>& stale);

// One owed completion as the relay's report.
dovek_hosts_protocol::v1::ReportCompletionRequest request(const outbox::OutboxEntry& entry);

// One delivery pass: the context, then up to 16 owed completions in the outbox's order, each
// removed once the relay has taken it (or refused it for good). The status that ended it early.
[[nodiscard]] dovek_async::Async<std::expected<void, relay::Status>> deliver_once(const Delivery& delivery,
                                                                                  const std::string& host_id,
                                                                                  std::optional<std::string>& stale);

// After a failed pass: the codes that say the binding is wrong unbind the outbox; a warning.
void delivery_failed(outbox::Outbox& outbox, const relay::Status& status);

// The delivery loop: a pass every period (limited to the pass limit each) until it is aborted;
// the outbox is unbound when it ends.
[[nodiscard]] dovek_async::Async<void> run(Delivery delivery, std::string host_id);

}  // namespace dovek_remote::notifications
