#pragma once

// Client connections of one server for the request handlers' tests: each an AppServer over a
// test client, on a keyless local provider, initialized as asked, with scripted credentials.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/threads_testing.h"
#include "testing/wait_until.h"

namespace dovek_app_server::api::api_testing {
using dovek_app_server::server_testing::kLocalConfigToml;
using dovek_app_server::server_testing::local_config;
using dovek_app_server::server_testing::TestClient;
using dovek_app_server::server_testing::write_local_config;

struct Connection {
  std::unique_ptr<TestClient> client;
  std::shared_ptr<api::identity::test_support::FakeCredentials> credentials;
  std::shared_ptr<api::AppServer> app;
};

class Connections {
 public:
  // Saved sessions under `state_root`; folders allowed under `workspace`; the local provider
  // answers at `base_url` (by default nowhere: nothing is contacted until a turn).
  Connections(std::filesystem::path state_root, std::filesystem::path workspace,
              std::string base_url = "http://127.0.0.1:1")
      : root_(std::move(state_root)), workspace_(std::move(workspace)), base_url_(std::move(base_url)) {
    write_local_config(root_);
    std::string toml = kLocalConfigToml;
    toml.replace(toml.find("http://127.0.0.1:1"), std::string_view("http://127.0.0.1:1").size(), base_url_);
    std::ofstream(root_ / "config.toml", std::ios::trunc) << toml;
  }

  // `account` is what credentials name and who is signed in; none: nobody.
  Connection connect(std::optional<std::string> account = "acct-x", bool interactive = true) {
    auto credentials = std::make_shared<api::identity::test_support::FakeCredentials>();
    credentials->account = account;
    credentials->signed_in = account;
    Connection c{std::make_unique<TestClient>(rt.executor()), credentials, nullptr};
    auto config = local_config();
    config.model_providers["local"].base_url = base_url_;
    config.app_server = dovek_config::AppServerConfig{.allowed_roots = {workspace_}};
    c.app = api::AppServer::from_origin({.paths = dovek_config::paths::Paths::from_root(root_).value(),
                                         .config = std::make_shared<const dovek_config::Config>(std::move(config)),
                                         .credentials = credentials,
                                         .outbound = c.client->outbound(),
                                         .origin = {.name = server::ServerName::from("Test"),
                                                    .hub = hub,
                                                    .memory = nullptr,
                                                    .remote = false,
                                                    .host_kind = 0,
                                                    .runtime = &rt},
                                         .installation = {.installation_id = "i", .created_at = {}},
                                         .blocking = rt.blocking_executor()});
    dovek_protocol::v1::Request init;
    init.id = 1;
    init.set_initialize_request().interactive = interactive;
    call(c.app, std::move(init));
    return c;
  }
  dovek_protocol::v1::Response call(const std::shared_ptr<api::AppServer>& app, dovek_protocol::v1::Request request) {
    return dovek_async::spawn(rt.executor(), api::handle_request(app, std::move(request))).wait();
  }
  // The thread of a resumed saved session; empty when the resume failed.
  std::string resume(const Connection& c, const std::string& session_id) {
    dovek_protocol::v1::Request r;
    r.id = 2;
    r.set_thread_resume_request().session_id = session_id;
    auto reply = call(c.app, std::move(r));
    return reply.thread_info() ? reply.thread_info()->thread_id : "";
  }
  // Interrupts the connection's running turn and waits until it has ended, so that no turn's own
  // thread outlives the test's runtime.
  void interrupt(const Connection& c, const std::string& thread) {
    dovek_protocol::v1::Request stop;
    stop.id = 7;
    stop.set_turn_interrupt_request().thread_id = thread;
    call(c.app, std::move(stop));
    const auto session = c.app->installed_session();
    EXPECT_TRUE(
        dovek_testing::wait_until([&] { return !session || !session->turn_running(); }, std::chrono::seconds(20)));
  }
  // "ok", or the error's code and text.
  static std::string failure(const dovek_protocol::v1::Response& r) {
    return r.error() ? std::to_string(static_cast<int>(r.error()->code)) + " " + r.error()->message : "ok";
  }

  dovek_async::Runtime rt{2, 2};
  std::shared_ptr<hub::SessionHub> hub = hub::SessionHub::with_idle_timeout(std::chrono::hours(1));

 private:
  std::filesystem::path root_, workspace_;
  std::string base_url_;
};

}  // namespace dovek_app_server::api::api_testing
