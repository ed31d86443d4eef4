#include "dovek-app-server/api/turn_host.h"

#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/next.h"
#include "dovek-app-server/live/turn_sink.h"

namespace dovek_app_server::api {

live::TurnHost turn_host(const AppServer& app) {
  live::TurnHost host{.runtime = app.origin().runtime,
                      .credentials = app.credential_provider(),
                      .config = app.shared_config(),
                      .paths = app.paths(),
                      .output_limit = app.interactive() ? live::kInteractiveOutputLimit : live::kOutputLimit,
                      .outbox = nullptr,
                      .project_skill_dirs = {},
                      .visuals = nullptr,
                      .start_canvas = nullptr,
                      .imports = nullptr,
                      .resume_work = live::next::resume_work};
  if (app.hub()) host.outbox = app.hub()->outbox(app.paths().root());
  return host;
}

}  // namespace dovek_app_server::api
