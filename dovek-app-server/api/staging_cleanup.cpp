/*
 * Expires a connection's staged imports in repeated passes, each under the account that may still
 * keep them, and waits between passes for the period, the stop token or a change of viewer.
 */
#include "dovek-app-server/api/staging_cleanup.h"

#include <optional>
#include <string>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/attachment_imports/imports.h"
#include "dovek-app-server/backend/session.h"

namespace dovek_app_server::api::imports {

dovek_async::Async<void> cleanup_pass(std::shared_ptr<AppServer> app) {
  // With nothing staged, the account look-up is saved.
  if (app->imports().is_idle()) co_return;
  std::optional<std::string> account;
  auto installed = app->installed_session();
  // Having no installed session counts as still owning the draft. When another viewer holds the
  // session, the account stays empty, which tells expire_imports that nobody keeps the draft, and
  // it is dropped whole.
  if (!installed || installed->subscribers().contains(app->subscriber_id())) {
    auto finding = identity::find_listing_account(*app);
    if (auto listing = co_await std::move(finding)) account = std::move(*listing);
  }
  auto op = app->imports().expire_imports(std::move(account));
  co_await std::move(op);
}

dovek_async::Async<void> cleanup_loop(std::shared_ptr<AppServer> app,
                                      dovek_execution_contracts::cancel::CancelToken stop,
                                      std::chrono::steady_clock::duration period) {
  while (!stop.is_cancelled()) {
    // A viewer that takes the connection's session over is a reason for the next pass at once;
    // the viewer is noted before the pass, so that a change during it is not missed.
    std::optional<dovek_async::Async<void>> taken_over;
    auto installed = app->installed_session();
    if (installed && installed->subscribers().contains(app->subscriber_id()))
      taken_over.emplace(installed->subscribers().wait_detached());
    auto pass = cleanup_pass(app);
    co_await std::move(pass);
    if (taken_over) {
      auto wait = dovek_async::first_of(dovek_async::sleep_for(period), stop.cancelled(), std::move(*taken_over));
      co_await std::move(wait);
    } else {
      // This connection was not a viewer when the round began, so there is no take-over to wait
      // for; only the period or the stop ends the wait.
      auto wait = dovek_async::first_of(dovek_async::sleep_for(period), stop.cancelled());
      co_await std::move(wait);
    }
  }
}

}  // namespace dovek_app_server::api::imports
