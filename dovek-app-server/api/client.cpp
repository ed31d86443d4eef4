#include "dovek-app-server/api/client.h"

#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/workspace/allowed_roots.h"
#include "dovek-app-server/workspace/workspace.h"
#include "env/environment.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_app_server::api::client {

namespace {
using dovek_protocol::v1::Error;
using dovek_protocol::v1::InitializeResponse;

// The folders this server's sessions may work in, as clients are told of them, and the one folder
// a workspace bound to one folder has; none when they cannot be settled (the refusal reaches the
// client when it starts a thread). Told as text: a folder name that is not UTF-8 has its bytes
// replaced. Blocking: the roots are made canonical and the trusted ones read from the
// configuration.
void report_folders(const AppServer& app, InitializeResponse& r) {
  auto workspace = app.workspace();
  if (!workspace) {
    dovek_log::warn("dovek_app_server::api", "could not list the workspace roots",
                    {{"error", workspace.error().message}});
    return;
  }
  for (const auto& root : workspace->root_list()) r.roots.push_back(dovek_text::lossy_utf8(root.native()));
  if (const auto* fixed = std::get_if<workspace::Workspace::Fixed>(&workspace->form()))
    r.cwd = dovek_text::lossy_utf8(fixed->root.native());
}

}  // namespace

dovek_async::Async<std::expected<InitializeResponse, Error>> initialize(AppServer& app,
                                                                        dovek_protocol::v1::InitializeRequest request) {
  if (auto set = app.set_terms(request); !set) co_return std::unexpected(set.error());
  std::vector<dovek_protocol::v1::WorkingSession> working;
  if (const auto& hub = app.hub()) {
    auto op = hub->working_sessions();
    working = co_await std::move(op);
  }
  InitializeResponse r;
  r.protocol_version = kProtocolVersion;
  r.server = dovek_protocol::v1::ServerInfo{.name = app.origin().name.get(), .version = kServerVersion};
  r.installation_id = app.installation().installation_id;
  auto reporting = dovek_async::run_blocking(app.blocking(), [&app, &r] { report_folders(app, r); });
  co_await std::move(reporting);
  r.working_sessions = working.size() > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                             : static_cast<uint32_t>(working.size());
  if (!app.remote()) r.working = std::move(working);
  r.supports_prompt_catalog = true;
  r.supports_agent_catalog = true;
  using dovek_protocol::v1::Speed;
  r.supported_speeds = {Speed::Standard, Speed::Fast, Speed::UltraFast};
  co_return r;
}

}  // namespace dovek_app_server::api::client
