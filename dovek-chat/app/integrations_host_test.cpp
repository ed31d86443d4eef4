/*
 * Runs the integrations host against a fake service, with an App drawing to a null output and a
 * pipe in place of the keyboard. Each test opens the dialog, runs a listing to its end and looks
 * at what the dialog then holds.
 */
#include "dovek-chat/app/integrations_host.h"
#include "dovek-chat/app/null_output_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-chat/app/host_dispatcher_testing.h"
#include "dovek-chat/app/terminal_input.h"

namespace dovek_tui::app::integrations_host {
namespace {

namespace id = integrations_dialog;

// Members are destroyed in reverse order, so the runtime, declared first, outlives what uses its
// executor. `null` must stay above `null_fd`, which is initialised from it. Tests type by writing
// to keys[1]; the input reads keys[0].
struct IntegrationsHostTest : ::testing::Test {
  dovek_async::Runtime rt{1, 1};
  testing_host::NullOutput null{};
  int null_fd = null.fd;
  int keys[2] = {-1, -1};
  Terminal term = Terminal::fixed(null_fd, {.width = 100, .height = 30});
  std::unique_ptr<App> app;
  std::unique_ptr<terminal_input::TerminalInput> input;
  std::shared_ptr<testing_host::FakeHost> host = std::make_shared<testing_host::FakeHost>();
  turn_host::SessionContext ctx;

  IntegrationsHostTest() {
    EXPECT_EQ(::pipe(keys), 0);
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), tx, std::move(rx));
    input = std::make_unique<terminal_input::TerminalInput>(rt.executor(), keys[0]);
    ctx.host = host;
  }
  ~IntegrationsHostTest() override {
    // The context, the input and the App go before the pipe is closed, so the reader is gone
    // before its descriptor is.
    ctx = {};
    input.reset();
    app.reset();
    for (int fd : {keys[0], keys[1]}) ::close(fd);
  }
  // Blocks until the host is done and demands success from it; a listing's failure is expected in
  // the dialog, not in this result.
  void run(id::IntegrationAction action) {
    std::optional<std::expected<void, std::string>> r;
    dovek_async::block_on(rt.executor(),
                          dovek_async::into(run_integrations(std::move(action), *app, term, *input, ctx), r));
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error() : "");
  }
  id::IntegrationsDialog* dialog() { return app->overlays.dialog_as<id::IntegrationsDialog>(); }
};

TEST_F(IntegrationsHostTest, TheListingFillsTheOpenDialog) {
  host->integrations = id::IntegrationsView{
      .entries = {id::IntegrationEntry{.label = "Linear", .detail = "installed", .action = std::nullopt}},
      .footer = std::nullopt};
  app->overlays.open_dialog(id::IntegrationsDialog());
  run(id::ListAction{});
  ASSERT_TRUE(dialog());
  EXPECT_FALSE(dialog()->loading());
  // One entry was listed but two are shown: the dialog has a row of its own at index 0, so the
  // listed one is at 1.
  ASSERT_EQ(dialog()->entries().size(), 2u);
  EXPECT_EQ(dialog()->entries()[1].label, "Linear");
}

TEST_F(IntegrationsHostTest, AFailureShowsInTheDialogAndNoDialogGetsNothing) {
  app->overlays.open_dialog(id::IntegrationsDialog());
  run(id::ListAction{});
  ASSERT_TRUE(dialog());
  EXPECT_EQ(dialog()->notice(), "The plugin service cannot be reached.");
  // The user went to another dialog meanwhile: the result is dropped.
  app->overlays.close_dialog();
  run(id::ListAction{});
  EXPECT_FALSE(app->overlays.dialog());
  // Both runs reached the service, so the second result was dropped after the call, not skipped
  // before it.
  EXPECT_EQ(host->log->calls.size(), 2u);
}

TEST_F(IntegrationsHostTest, EscWhileTheListingRunsClosesTheDialogAndDropsIt) {
  host->integrations.reset();
  app->overlays.open_dialog(id::IntegrationsDialog());
  // Esc is already in the pipe when the run starts, so the test needs no second thread to type it.
  ASSERT_EQ(::write(keys[1], "\x1b", 1), 1);
  run(id::ListAction{});
  EXPECT_FALSE(app->overlays.dialog());
}

}  // namespace
}  // namespace dovek_tui::app::integrations_host
