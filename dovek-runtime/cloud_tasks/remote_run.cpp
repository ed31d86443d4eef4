/*
 * Moves the blocking client calls that open and close a remote run onto the pool, so the awaiting
 * coroutine does not hold up its own thread.
 */
#include "dovek-runtime/cloud_tasks/remote_run.h"

#include "async/awaitable.h"
#include "async/task.h"

namespace dovek_runtime::cloud_tasks::remote_run {

dovek_async::Async<std::expected<dovek_agents_client::wire::CreateRunResponse, dovek_agents_client::error::AgentsError>>
create(const dovek_agents_client::client::ManagedAgentsClient& client, const std::string& token,
       const dovek_agents_client::wire::CreateRunRequest& request,
       const std::vector<source_snapshot::PreparedSource>& sources, std::string org_id, std::string run_id,
       dovek_async::Executor pool) {
  // Capturing by reference works because the coroutine stays suspended, with its parameters alive,
  // until the job is done.
  auto creating = dovek_async::run_blocking(pool, [&] {
    auto created = client.create_run(token, request);
    // The uploads are released after the create call has returned, whether it succeeded or not,
    // since the service may need them until then.
    if (!sources.empty()) source_snapshot::release_sources(client, token, org_id, run_id, sources);
    return created;
  });
  co_return co_await std::move(creating);
}

dovek_async::Async<void> end(const dovek_agents_client::client::ManagedAgentsClient& client, const std::string& token,
                             const std::string& session, bool interrupt, dovek_async::Executor pool) {
  auto ending = dovek_async::run_blocking(pool, [&] {
    // The interrupt goes out first, while the session is not yet archived.
    if (interrupt) client.interrupt_session(token, session);
    client.archive_session(token, session);
  });
  co_await std::move(ending);
}

}  // namespace dovek_runtime::cloud_tasks::remote_run
