/*
 * Plays the server for two renames of one session, checking that a mismatched reply leaves the
 * dialog open with an error and that a good one closes it.
 */
#include "dovek-chat/app/rename/rename_host.h"

#include <gtest/gtest.h>

#include "async/task.h"
#include "dovek-chat/app/hosting/host_testing.h"

namespace dovek_chat::app::rename {
namespace {

using hosting::testing_host::HostTest;
namespace v1 = dovek_protocol::v1;
TEST_F(HostTest, RenameFailureGoesToTheDialog) {
  app->overlays().open_dialog(rename::rename_dialog::RenameDialog("s1", "Old"));
  auto answer = [&](std::string id, std::optional<std::string> title) {
    auto r = h.request();
    ASSERT_TRUE(r && r->session_change_request());
    v1::Response reply;
    reply.set_session_update_response() = {std::move(id), std::move(title), false, false};
    h.reply(r->id, std::move(reply));
  };
  // Runs as a task because the rename waits for a reply that this same test must send.
  auto op = dovek_async::spawn(h.rt.executor(),
                               rename::rename_host::rename(app->overlays(), *app, term, *h.session, "s1", "New"));
  // The right title under the wrong session id must still count as a failure.
  answer("s2", "New");
  ASSERT_TRUE(op.wait());
  ASSERT_TRUE(app->overlays().dialog());
  EXPECT_EQ(std::get<rename::rename_dialog::RenameDialog>(*app->overlays().dialog()).error,
            "The Dovek server did not rename the session");
  EXPECT_FALSE(has_line("Session renamed to: New"));

  op = dovek_async::spawn(h.rt.executor(),
                          rename::rename_host::rename(app->overlays(), *app, term, *h.session, "s1", "New"));
  // The reply's title differs from the requested "New", so the committed line proves that the
  // server's version is shown.
  answer("s1", "New (saved)");
  ASSERT_TRUE(op.wait());
  EXPECT_FALSE(app->overlays().dialog());
  EXPECT_TRUE(has_line("Session renamed to: New (saved)"));
}

}  // namespace
}  // namespace dovek_chat::app::rename
