/*
 * Stages one upload through the connection's own requests, then checks when the clean-up drops it:
 * after the signed-in account changes, and once the installed session no longer has this
 * connection as its viewer. Whether the draft is still there is read from is_idle(). Tests of the
 * loop run it on the runtime beside the test thread, and cancel and join it before the fixture is
 * destroyed.
 */
#include "dovek-app-server/api/staging_cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/attachment_imports/imports.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/session_testing.h"
#include "formats/digest.h"
#include "testing/wait_until.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::api::AppServer;
using dovek_app_server::api::identity::test_support::FakeCredentials;
using dovek_app_server::server_testing::FakeSession;
using dovek_app_server::server_testing::TestClient;
using dovek_execution_contracts::cancel::CancelToken;

class StagingCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    credentials->account = "account-x";
    credentials->signed_in = "account-x";
    app = AppServer::from_origin({.paths = dovek_config::paths::Paths::from_root("/nonexistent/state").value(),
                                  .config = std::make_shared<const dovek_config::Config>(),
                                  .credentials = credentials,
                                  .outbound = client.outbound(),
                                  .origin = {.name = dovek_app_server::server::ServerName::from("Test server"),
                                             .hub = dovek_app_server::hub::SessionHub::exclusive(),
                                             .memory = nullptr,
                                             .remote = false,
                                             .host_kind = 0},
                                  .installation = {.installation_id = "install-1", .created_at = {}},
                                  .blocking = rt.blocking_executor()});
    // The connection is initialized here, before a test stages anything on it.
    v1::Request init;
    init.id = 1;
    init.set_initialize_request();
    ASSERT_FALSE(handle(std::move(init)).error());
  }
  v1::Response handle(v1::Request request) {
    return dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(app, std::move(request))).wait();
  }
  // Begins one upload through the connection's request, under the account signed in now.
  void stage() {
    v1::Request r;
    r.id = 2;
    // Six bytes with the newline, matching the size declared below; the digest is taken from the
    // same text.
    const std::string body = "notes\n";
    r.set_attachment_import_begin_request() = v1::AttachmentImportBeginRequest{
        .input_id = "6f1c2b1e-9f0a-4c7b-8a55-1d2e3f405162",
        .import_id = "00000000-0000-4000-8000-000000000001",
        .metadata = v1::AttachmentImportMetadata{
            .name = "notes.txt", .media_type = "text/plain", .size = 6, .sha256 = dovek_formats::sha256_hex(body)}};
    auto reply = handle(std::move(r));
    ASSERT_TRUE(reply.attachment_import_progress()) << (reply.error() ? reply.error()->message : "");
    // Only the begin was sent, so the import stays open at 0 of 6 bytes and keeps the draft from
    // being idle.
    EXPECT_EQ(reply.attachment_import_progress()->received_bytes, 0);
  }
  // Waits for the pass to end, so a test can check the result on its next line.
  void pass() { dovek_async::spawn(rt.executor(), dovek_app_server::api::imports::cleanup_pass(app)).wait(); }

  // Declared first because the client and the server use its executors; members are destroyed in
  // reverse, so the runtime goes last.
  dovek_async::Runtime rt{2, 2};
  TestClient client{rt.executor()};
  std::shared_ptr<FakeCredentials> credentials = std::make_shared<FakeCredentials>();
  std::shared_ptr<AppServer> app;
};

// A batch begun under account X is discarded by the running clean-up once the host has switched
// to account Y; while X stays, passes keep it.
TEST_F(StagingCleanupTest, BatchOfTheOldAccountIsDiscardedAfterASwitch) {
  stage();
  pass();
  EXPECT_FALSE(app->imports().is_idle());
  // Copies of a token share one cancelled state: the loop holds its own copy, and cancelling this
  // one ends it.
  const CancelToken stop;
  auto loop = dovek_async::spawn(
      rt.executor(), dovek_app_server::api::imports::cleanup_loop(app, stop, std::chrono::milliseconds(20)));
  // 100 ms at a period of 20 ms leaves room for several passes under the old account, none of
  // which may drop the batch.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(app->imports().is_idle());
  // Changing the account wakes nobody; the loop notices it on the pass after its current sleep.
  credentials->signed_in = "account-y";
  EXPECT_TRUE(dovek_testing::wait_until([&] { return app->imports().is_idle(); }, std::chrono::seconds(30)));
  stop.cancel();
  loop.wait();
  // The budget belongs to the hub and not to the connection, so a discarded import must also give
  // its count back there.
  EXPECT_EQ(app->hub()->host_imports().budget->imports.load(), 0u);
}

// Another viewer has taken the connection's session over: its batch goes, whatever the account.
TEST_F(StagingCleanupTest, BatchGoesWhenAnotherViewerHoldsTheSession) {
  stage();
  // The fake has no subscribers, so this connection is not its viewer. Its account is the one that
  // staged the batch, which leaves the viewer check as the only reason to drop it.
  app->install_session(std::make_shared<FakeSession>("t1", "t1", "account-x"));
  pass();
  EXPECT_TRUE(app->imports().is_idle());
}

// The clean-up does not wait out its period when another viewer takes the session over.
TEST_F(StagingCleanupTest, ViewerTakingTheSessionOverWakesTheCleanup) {
  auto session = std::make_shared<FakeSession>("t1", "t1", "account-x");
  v1::ThreadStarted started = session->thread_started();
  // Subscribed before the loop starts, so that its first pass can keep the batch and the loop can
  // wait for a take-over.
  session->subscribers().add(app->subscriber_id(), client.outbound(), {.name = "first"}, started);
  app->install_session(session);
  stage();
  const CancelToken stop;
  // With a period of one hour, the timer cannot be what clears the batch within the 30 seconds
  // allowed below.
  auto loop =
      dovek_async::spawn(rt.executor(), dovek_app_server::api::imports::cleanup_loop(app, stop, std::chrono::hours(1)));
  TestClient other{rt.executor()};
  v1::ThreadStarted again = session->thread_started();
  // The offset gives an id other than the connection's own, and adding it displaces the first
  // viewer. If this happens before the loop's first look, that pass drops the batch itself, so the
  // outcome does not depend on timing.
  session->subscribers().add(app->subscriber_id() + 1000, other.outbound(), {.name = "second"}, again);
  EXPECT_TRUE(dovek_testing::wait_until([&] { return app->imports().is_idle(); }, std::chrono::seconds(30)));
  stop.cancel();
  loop.wait();
}

}  // namespace

}  // namespace dovek_app_server::api
