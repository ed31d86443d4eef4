/*
 * Runs dialog operations from end to end on a real App: a pipe stands in for the keyboard, a fake
 * issuer for the login and a fake gRPC server for the plugin service. The fixture builds the
 * service from a config that points at the fake, and run() drives one action until it ends. Each
 * test sets up the fake, opens the dialog, runs a listing and then looks at the overlays. Two of
 * them also check which methods the server saw, in order.
 */
#include "dovek-chat/app/plugins/integrations_host.h"
#include "dovek-chat/app/hosting/null_output_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "config/config.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-chat/app/account/chat_account.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/plugins/fake_plugins_testing.h"
#include "dovek-chat/app/plugins/integrations_service.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::plugins::integrations_host {
namespace {

namespace id = dovek_tui::integrations_dialog;

// The dialog against the program's own integrations, signed in at a fake issuer, talking to a
// fake plugin service.
struct IntegrationsHostTest : dovek_testing::TempHomeTest {
  // Declared first among these members and so destroyed last, because the app, the input and the
  // service are built on its executors.
  dovek_async::Runtime rt{1, 1};
  hosting::testing_host::NullOutput null{};
  // Members are initialised in the order of declaration: this reads `null`, and `term` below reads
  // this.
  int null_fd = null.fd;
  // The input reads from keys[0]; a test types by writing to keys[1].
  int keys[2] = {-1, -1};
  Terminal term = Terminal::fixed(null_fd, {.width = 100, .height = 30});
  std::unique_ptr<App> app;
  std::unique_ptr<composer::terminal_input::TerminalInput> input;
  dovek_auth::testing_fakes::FakeIssuer issuer;
  dovek_chat::app::plugins::testing_plugins::FakePluginService plugins;
  turn::turn_host::SessionContext ctx;

  IntegrationsHostTest() {
    EXPECT_EQ(::pipe(keys), 0);
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), tx, std::move(rx));
    input = std::make_unique<composer::terminal_input::TerminalInput>(rt.executor(), keys[0]);
    std::filesystem::create_directories(state_root());
    auto storage = std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(state_root()));
    const auto login = issuer.fresh_login("access-1", "refresh-1");
    EXPECT_TRUE(storage->save(login));
    auto refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(
        *dovek_auth::refresh::AuthRefresher::create(issuer.config(), storage, rt.blocking_executor()));
    dovek_config::Config config;
    config.integrations = dovek_config::IntegrationsConfig{.organization = "org", .connections_url = plugins.url()};
    ctx.integrations = std::make_shared<const integrations_service::IntegrationsService>(
        std::make_shared<const dovek_config::Config>(std::move(config)), std::move(refresher),
        std::make_shared<const account::chat_account::ChatAccount>(*login.account_id(), nullptr),
        rt.blocking_executor());
  }
  // Lets go of the service and the input before closing the pipe, so the input is gone by the time
  // its descriptor closes.
  ~IntegrationsHostTest() override {
    ctx = {};
    input.reset();
    app.reset();
    for (int fd : {keys[0], keys[1]}) ::close(fd);
  }
  // An empty `r` means that the coroutine left no outcome, which is told apart from an error in
  // the failure text. A failed ASSERT here leaves this helper alone, and the calling test goes on.
  void run(id::IntegrationAction action) {
    std::optional<std::expected<void, std::string>> r;
    dovek_async::block_on(
        rt.executor(),
        dovek_async::into(run_integrations(std::move(action), *app, app->overlays(), term, *input, ctx), r));
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error() : "");
  }
  // Looks the dialog up anew on each use, since a run may close or replace it.
  id::IntegrationsDialog* dialog() { return app->overlays().dialog_as<id::IntegrationsDialog>(); }
};

TEST_F(IntegrationsHostTest, TheListingFillsTheOpenDialog) {
  plugins.install("linear", "r1", 3);
  app->overlays().open_dialog(id::IntegrationsDialog());
  run(id::ListAction{});
  ASSERT_TRUE(dialog());
  EXPECT_FALSE(dialog()->loading());
  // The catalog is empty, so list_rows gives one row for the one installation. The dialog has a
  // row of its own ahead of it, hence two entries with the plugin at index 1.
  ASSERT_EQ(dialog()->entries().size(), 2u);
  EXPECT_EQ(dialog()->entries()[1].label, "linear — installed");
  EXPECT_EQ(plugins.methods(), (std::vector<std::string>{"List", "Catalog"}));
}

TEST_F(IntegrationsHostTest, AFailureShowsInTheDialogAndNoDialogGetsNothing) {
  plugins.refuse(14);
  app->overlays().open_dialog(id::IntegrationsDialog());
  run(id::ListAction{});
  ASSERT_TRUE(dialog());
  EXPECT_EQ(dialog()->notice(), "plugin service request failed (The service is currently unavailable)");
  // The user went to another dialog meanwhile: the result is dropped.
  app->overlays().close_dialog();
  run(id::ListAction{});
  EXPECT_FALSE(app->overlays().dialog());
  // Status 14 brings no retry with a new token, and the failed List keeps Catalog from being
  // called, so two runs leave two calls.
  EXPECT_EQ(plugins.methods(), (std::vector<std::string>{"List", "List"}));
}

TEST_F(IntegrationsHostTest, EscWhileTheListingRunsClosesTheDialogAndDropsIt) {
  plugins.stall();
  app->overlays().open_dialog(id::IntegrationsDialog());
  // Written before the run starts, so the byte waits in the pipe until the loop reads it. With the
  // service stalled, this key is what ends the run.
  ASSERT_EQ(::write(keys[1], "\x1b", 1), 1);
  run(id::ListAction{});
  EXPECT_FALSE(app->overlays().dialog());
}

}  // namespace
}  // namespace dovek_chat::app::plugins::integrations_host
