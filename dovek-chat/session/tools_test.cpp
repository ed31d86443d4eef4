/*
 * Drives the tool requests against a harness that plays the daemon: a test spawns the operation,
 * takes the request it sent, replies, and only then waits for the result. The cases cover a list
 * that reaches the mirror and the dialog, replies that are errors or of the wrong kind, a reload
 * without notices, and a session that has ended.
 */
#include "dovek-chat/session/tools.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/session_testing.h"

namespace dovek_chat::session::tools {
namespace {

using dovek_chat::session::session_testing::Harness;
namespace v1 = dovek_protocol::v1;

// A ready session on thread t1, followed by the mirrors as the route does.
struct ToolRequests : ::testing::Test {
  Harness h;
  void SetUp() override {
    // The mirror starts with an empty thread name, so without this the replies for t1 would not be
    // stored.
    h.session->tools().follow("t1");
    h.session->settings().follow("t1");
  }
  // A tool list whose one server cannot be reached.
  static v1::ThreadTools unavailable_server(uint64_t revision) {
    // StartupFailed on a server that is not managed maps to Unavailable, so "docs" would produce a
    // notice if announcing were on. The revision is a parameter because the tests look for it in
    // the mirror.
    v1::ThreadTools t;
    t.revision = revision;
    t.tool_count = 3;
    v1::McpServer s;
    s.name = "docs";
    s.status = v1::McpServerStatus::StartupFailed;
    t.set_servers().servers.push_back(std::move(s));
    return t;
  }
  size_t notices() {
    size_t n = 0;
    for (const auto& e : h.events())
      if (std::holds_alternative<app::event::ToolNotice>(e)) ++n;
    return n;
  }
};

TEST_F(ToolRequests, RefreshMirrorsTheListAndOpensTheDialogSnapshot) {
  auto op = dovek_async::spawn(h.rt.executor(), mcp_snapshot(*h.session));
  auto r = h.request();
  ASSERT_TRUE(r && r->thread_tools_read_request());
  // The id comes from the ready session, as mcp_snapshot is given none.
  EXPECT_EQ(r->thread_tools_read_request()->thread_id, "t1");
  v1::Response reply;
  reply.set_thread_tools() = unavailable_server(7);
  h.reply(r->id, std::move(reply));
  auto snap = op.wait();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->status.kind, dovek_tui::server_session::tools::McpDialogStatusKind::Loaded);
  // Equal versions mean that the snapshot was taken after the reply had been mirrored.
  EXPECT_EQ(snap->version, h.session->mcp_dialog_version());
  EXPECT_EQ(h.session->tools().state().latest->revision, 7u);
}

TEST_F(ToolRequests, AListThatCannotBeReadOpensNoDialog) {
  struct Case {
    const char* name;
    std::function<void(v1::Response&)> answer;
    std::string text;
  };
  // The first reply is valid but of another kind and gives the fixed kNoTools text; the second is
  // a server error whose own message must come through unchanged.
  const Case cases[] = {
      {"not a tool list", [](v1::Response& r) { r.set_accepted(); },
       "The Dovek server did not report this session's tools"},
      {"server error",
       [](v1::Response& r) {
         r.set_error() = v1::Error{v1::ErrorCode::NotFound, "no thread t1"};
       },
       "no thread t1"},
  };
  // Both cases run on one session, so the second also shows that a failed read does not block the
  // next one.
  for (const auto& c : cases) {
    auto op = dovek_async::spawn(h.rt.executor(), mcp_snapshot(*h.session));
    auto r = h.request();
    ASSERT_TRUE(r && r->thread_tools_read_request()) << c.name;
    v1::Response reply;
    c.answer(reply);
    h.reply(r->id, std::move(reply));
    auto snap = op.wait();
    ASSERT_FALSE(snap) << c.name;
    EXPECT_EQ(snap.error(), c.text) << c.name;
  }
  // follow() left the mirror empty, and neither failure may put a record in it.
  EXPECT_FALSE(h.session->tools().state().latest);
}

TEST_F(ToolRequests, AReloadIsTakenInWithoutANotice) {
  h.session->with_mcp_notices();

  auto op = dovek_async::spawn(h.rt.executor(), reload_mcp(*h.session));
  auto r = h.request();
  ASSERT_TRUE(r && r->thread_mcp_reload_request());
  EXPECT_EQ(r->thread_mcp_reload_request()->thread_id, "t1");
  v1::Response reply;
  reply.set_thread_tools() = unavailable_server(9);
  h.reply(r->id, std::move(reply));
  auto snap = op.wait();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->status.kind, dovek_tui::server_session::tools::McpDialogStatusKind::Loaded);
  EXPECT_EQ(h.session->tools().state().latest->revision, 9u);
  // The reply holds an unusable server at a new revision, so the count stays 0 only because
  // reload_mcp stopped announcing before it sent the request.
  EXPECT_EQ(notices(), 0u);
}

TEST_F(ToolRequests, AReloadAnsweredOtherwiseIsItsText) {
  auto op = dovek_async::spawn(h.rt.executor(), reload_mcp(*h.session));
  auto r = h.request();
  ASSERT_TRUE(r && r->thread_mcp_reload_request());
  // Accepting the request is a successful reply that carries no tools, which leads to the
  // kNotReloaded text.
  h.server->accept(r->id);
  auto snap = op.wait();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error(), "The Dovek server did not reload the MCP servers");
}

TEST_F(ToolRequests, AnEndedSessionSendsNothing) {
  // Ending the session first makes wait_ready fail, and both operations must return its message as
  // it is.
  h.session->ended("The session ended.");
  auto refreshed = dovek_chat::session::session_testing::wait_for(h, refresh_tools(*h.session));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "The session ended.");
  auto reloaded = dovek_chat::session::session_testing::wait_for(h, reload_mcp(*h.session));
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error(), "The session ended.");
  // No request may have reached the server, since both operations return before they build one.
  EXPECT_FALSE(h.server->take_ready());
}

}  // namespace
}  // namespace dovek_chat::session::tools
