/*
 * Tests the three outcomes of starting messaging: nothing without a store, a refusal or failure,
 * and a running receiver. Sessions are created under a temporary home with a writer whose id is
 * what the store binds. A binding held by the test itself plays the part of the other process.
 */
#include "dovek-app-server/api/interactive_start.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "config/config.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/root_messaging/root_messaging.h"
#include "session-store/root_agents.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"

namespace dovek_app_server::api::interactive_start {
namespace {

namespace v1 = dovek_protocol::v1;
using dovek_core::session::ChatSession;

class InteractiveStartTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return dovek_config::paths::Paths::from_root(state_root()).value(); }
  // Gives a session with a writer that has been materialized, which the start can then bind by its
  // id; a session straight from create has no writer and fails.
  ChatSession saved_session() {
    auto s = ChatSession::create(dovek_config::Config::default_config(), "token").value();
    s.writer =
        dovek_session_store::writer::SessionWriter::create_for_model_target(paths(), s.provider_name, s.model, home())
            .value();
    EXPECT_TRUE(s.writer->materialize());
    return s;
  }
  dovek_async::Runtime rt{1, 1};
};

TEST_F(InteractiveStartTest, NotEnabledWithoutAStore) {
  ChatSession s = saved_session();
  auto started = start(nullptr, s, home(), rt.executor(), rt.blocking_executor());
  ASSERT_TRUE(started);
  // The outer result is a success and the inner optional is empty, so both are checked.
  EXPECT_FALSE(*started);
}

// A session that another process holds is refused as open elsewhere; once it is free it starts,
// and the started messaging is bound to the session.
TEST_F(InteractiveStartTest, ASessionHeldElsewhereIsRefusedAndAFreeOneStarts) {
  ChatSession s = saved_session();
  dovek_session_store::root_agents::RootAgentStore store(paths());
  {
    // The binding lives until the end of this block; while it is held the start must be refused,
    // and leaving the block frees the session for the second start.
    auto other = store.bind(s.writer->session_id());
    ASSERT_TRUE(other) << other.error().message();
    auto refused = start(&store, s, home(), rt.executor(), rt.blocking_executor());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, v1::ErrorCode::Conflict);
    EXPECT_EQ(refused.error().message,
              "That session is open in another Velmora process (the Dovek daemon or another terminal); continue it "
              "there, or quit that one first");
  }
  // This also shows that the refused start left no binding behind, since the same session and
  // store are used again.
  auto started = start(&store, s, home(), rt.executor(), rt.blocking_executor());
  ASSERT_TRUE(started && *started) << (started ? "" : started.error().message);
  ASSERT_TRUE((*started)->messaging && (*started)->receiver);
  EXPECT_EQ((*started)->messaging->session_id().value(), s.writer->session_id());
  // The started messaging now holds the session, so another bind of the same id has to fail.
  EXPECT_FALSE(store.bind(s.writer->session_id()));
  // Empty until the join has finished, so the last check tells a join that never completed from
  // one that reported an error.
  std::optional<std::expected<void, std::string>> joined;
  auto messaging = (*started)->messaging;
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine frame; captures would live in the temporary lambda object instead.
  dovek_async::block_on(rt.executor(), [](auto m, auto* out) -> dovek_async::Async<void> {
    auto op = dovek_runtime::root_messaging::join_task(*m);
    *out = co_await std::move(op);
  }(messaging, &joined));
  ASSERT_TRUE(joined && *joined);
}

TEST_F(InteractiveStartTest, AnUnsavedSessionIsUnavailable) {
  // Created without a writer, so there is no session id to bind, and the failure is an internal
  // error and not a conflict.
  auto s = ChatSession::create(dovek_config::Config::default_config(), "token").value();
  dovek_session_store::root_agents::RootAgentStore store(paths());
  auto refused = start(&store, s, home(), rt.executor(), rt.blocking_executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(refused.error().message, "interactive session has no writer");
}

}  // namespace
}  // namespace dovek_app_server::api::interactive_start
