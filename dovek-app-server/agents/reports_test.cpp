#include "dovek-app-server/agents/reports.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/client_testing.h"

namespace dovek_app_server::agents {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::agents::Reports;
using dovek_app_server::server_testing::TestClient;
using namespace std::chrono_literals;

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v1::ThreadStarted started;
    started.thread.emplace().thread_id = "t1";
    subs.add(1, client.outbound(), {.name = "viewer"}, started);
    (void)client.take();
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt.executor(), std::move(op)).wait();
  }
  static v1::AgentSnapshot agent(std::string id) {
    v1::AgentSnapshot s;
    s.id = std::move(id);
    return s;
  }

  dovek_async::Runtime rt{1, 1};
  TestClient client{rt.executor()};
  dovek_app_server::subscribers::Subscribers subs;
  Reports reports{"t1", subs};
};

// A change between a watcher's mark and its catch-up makes the listing stale: nothing is sent,
// and the next mark catches up.
TEST_F(ReportsTest, CatchUpFromAStaleListingSendsNothing) {
  reports.publish_agent_message(std::nullopt, 3);
  (void)client.take();
  const uint64_t mark = run(reports.mark());
  reports.publish_agent_update();
  (void)client.take();
  EXPECT_FALSE(run(reports.catch_up(1, mark, {agent("a")})));
  EXPECT_TRUE(client.take().empty());
  ASSERT_TRUE(run(reports.catch_up(1, run(reports.mark()), {agent("a"), agent("b")})));
  auto sent = client.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].notification()->agent_changed()->agent->id, "a");
  EXPECT_EQ(sent[1].notification()->agent_changed()->agent->id, "b");
  const auto* mailbox = sent[2].notification()->agent_mailbox_changed();
  ASSERT_TRUE(mailbox);
  EXPECT_EQ(mailbox->pending, 3u);
  EXPECT_TRUE(mailbox->received.empty());
}

TEST_F(ReportsTest, PendingCountBeyond32BitsIsSentAsTheLargest) {
  v1::AgentMessage message;
  message.text = "done";
  reports.publish_agent_message(message, 5'000'000'000);
  auto sent = client.take();
  ASSERT_EQ(sent.size(), 1u);
  const auto* mailbox = sent[0].notification()->agent_mailbox_changed();
  ASSERT_TRUE(mailbox);
  EXPECT_EQ(mailbox->pending, 4'294'967'295u);
  ASSERT_EQ(mailbox->received.size(), 1u);
  EXPECT_EQ(mailbox->received[0].text, "done");
  EXPECT_EQ(mailbox->thread_id, "t1");
}

// Waiting reports keep the session for an hour from the first one; a zero count ends that, and
// the next report starts a new hour.
TEST_F(ReportsTest, WaitingReportsKeepTheSessionForAnHour) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(reports.keeps_session(start)));
  reports.publish_agent_message(std::nullopt, 1, start);
  reports.publish_agent_message(std::nullopt, 2, start + 30min);  // the hour counts from the first
  EXPECT_TRUE(run(reports.keeps_session(start + 59min)));
  EXPECT_FALSE(run(reports.keeps_session(start + 60min)));
  EXPECT_TRUE(run(reports.keeps_session(start - 1min)));
  reports.publish_agent_message(std::nullopt, 0, start + 61min);
  EXPECT_FALSE(run(reports.keeps_session(start + 61min)));
  reports.publish_agent_message(std::nullopt, 1, start + 62min);
  EXPECT_TRUE(run(reports.keeps_session(start + 121min)));
  EXPECT_FALSE(run(reports.keeps_session(start + 122min)));
}

// Events posted from off the session's loop reach the viewer in the order they were published,
// and a mark taken after them counts the change among them.
TEST_F(ReportsTest, EventsFromAnotherThreadArriveInOrderBeforeALaterMark) {
  const Reports on_loop{"t1", subs, rt.loop(0)};
  on_loop.publish_agent_snapshot(agent("a"));
  on_loop.publish_agent_update();
  on_loop.publish_agent_snapshot(agent("b"));
  EXPECT_EQ(run(on_loop.mark()), 1u);
  auto sent = client.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].notification()->agent_changed()->agent->id, "a");
  EXPECT_TRUE(sent[1].notification()->agents_cleared());
  EXPECT_EQ(sent[2].notification()->agent_changed()->agent->id, "b");
}

}  // namespace

}  // namespace dovek_app_server::agents
