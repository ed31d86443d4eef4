/*
 * Lists a session's events on the blocking pool, with or without a race against cancellation and
 * deadline, and logs failures with the session attached. Both kinds of listing return the same
 * raced type, so callers check one result.
 */
#include "dovek-runtime/cloud_tasks/follow.h"

#include "async/task.h"
#include "log/log.h"

namespace dovek_runtime::cloud_tasks::remote_run {

dovek_async::Async<
    race::Raced<std::expected<dovek_agents_client::wire::EventList, dovek_agents_client::error::AgentsError>>>
list_events(const Remote& remote, bool raced) {
  using Listed = std::expected<dovek_agents_client::wire::EventList, dovek_agents_client::error::AgentsError>;
  // No stop token goes to the client here, so a cancellation or the deadline does not cut this
  // request short.
  if (!raced) {
    auto listing =
        dovek_async::run_blocking(remote.pool, [&] { return remote.client.list_events(remote.token, remote.session); });
    auto listed = co_await std::move(listing);
    race::Raced<Listed> out;
    out.value.emplace(std::move(listed));
    co_return out;
  }
  std::stop_source stop;
  auto listing = race::blocking(remote.pool, remote.cancel, remote.deadline, stop, [&](std::stop_token token) {
    return remote.client.list_events(remote.token, remote.session, token);
  });
  co_return co_await std::move(listing);
}

void warn(const Warning& warning, const dovek_agents_client::error::AgentsError& error, const Remote& remote) {
  if (warning.message.empty()) return;
  dovek_log::warn(warning.target, warning.message, {{"error", error.to_string()}, {"session", remote.session}});
}

}  // namespace dovek_runtime::cloud_tasks::remote_run
