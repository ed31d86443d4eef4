/*
 * Refreshes the login of every OAuth server before connections are made and sorts the servers by
 * result. Ready servers stay in the resolved sets with a fresh bearer token and gain a provider in
 * prep.auth; the others are moved out into needs_login or failed. Servers are handled one after
 * another, so each refresh is awaited before the next begins.
 */
#include "async/task.h"
#include "dovek-auth/refresh.h"
#include "dovek-mcp/discovery.h"

namespace dovek_mcp::oauth {

// resolved is held by reference and iterators into it stay live across co_await, so the caller
// must keep it alive and unchanged until the coroutine completes.
dovek_async::Async<DiscoveryPrep> refresh(dovek_config::mcp::ResolvedMcpServers& resolved,
                                          std::filesystem::path state_root, std::string issuer,
                                          dovek_async::Executor blocking) {
  using dovek_config::mcp::ResolvedMcpTransport;
  DiscoveryPrep prep;
  for (auto* set : {&resolved.servers, &resolved.managed}) {
    // No increment in the header: kept servers advance explicitly, while removed ones continue
    // from the iterator that erase returns.
    for (auto it = set->begin(); it != set->end();) {
      auto* http = std::get_if<ResolvedMcpTransport::StreamableHttp>(&it->second.transport.value);
      if (!http || !http->oauth) {
        ++it;
        continue;
      }
      const std::string& name = it->first;
      auto refresher = dovek_auth::refresh::AuthRefresher::create(oauth_config(issuer, *http->oauth),
                                                                  storage_for(state_root, name), blocking);
      // This starting value also covers a refresher that could not be created, which puts the
      // server in prep.failed.
      RefreshOutcome outcome = RefreshOutcome::RefreshFailed;
      std::shared_ptr<dovek_auth::refresh::AuthRefresher> shared;
      if (!refresher) {
        log_refresher_init_failure(name, refresher.error());
      } else {
        shared = std::make_shared<dovek_auth::refresh::AuthRefresher>(std::move(*refresher));
        auto op = shared->refresh_if_needed();
        auto r = co_await std::move(op);
        outcome = apply_refresh_result(name, r, http->bearer_token);
      }
      if (outcome == RefreshOutcome::Ready) {
        // The map is created with the first ready server, so providers stays nullopt when there is
        // none.
        if (!prep.auth.providers) prep.auth.providers.emplace();
        prep.auth.providers->insert_or_assign(name, std::make_shared<ServerOAuth>(name, std::move(shared)));
        ++it;
        continue;
      }
      auto& into = outcome == RefreshOutcome::NeedsLogin ? prep.needs_login : prep.failed;
      // Must come before the erase: name and the config both live in the element that erase
      // destroys.
      into.insert_or_assign(name, std::move(it->second));
      it = set->erase(it);
    }
  }
  co_return prep;
}

}  // namespace dovek_mcp::oauth
