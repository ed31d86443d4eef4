#include "dovek-app-server/live/steer_queue.h"

#include <gtest/gtest.h>

#include <sstream>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-core/session/chat_session.h"
#include "session-store/overlay.h"
#include "testing/temp_home.h"

namespace dovek_app_server::live::steering {
namespace {

namespace v1 = dovek_protocol::v1;
using dovek_core::session::UserInput;

// What the viewer was told, one word group per notification.
std::vector<std::string> told(server_testing::TestClient& viewer) {
  std::vector<std::string> out;
  for (const auto& f : viewer.take()) {
    if (!f.notification()) continue;
    if (const auto* s = f.notification()->turn_steered()) out.push_back("steered " + s->input_id + " " + s->text);
    if (const auto* s = f.notification()->steer_finished())
      out.push_back("finished " + s->input_id + (s->retained ? " kept" : " returned"));
  }
  return out;
}

// What the engine takes next from the queue, none when nothing waits.
std::optional<UserInput> take_next(dovek_async::Runtime& rt, Steering& steering,
                                   dovek_core::session::ChatSession& chat) {
  std::optional<UserInput> got;
  dovek_async::block_on(rt.executor(), [](Steering& s, auto& chat, auto* out) -> dovek_async::Async<void> {
    auto op = s.next_input(chat, {});
    auto r = co_await std::move(op);
    if (r) *out = std::move(*r);
  }(steering, chat, &got));
  return got;
}

// Each row runs its steps on a fresh queue: "push x", "take x" (the engine takes x), "take -"
// (nothing waits), "commit", "keep" and "drop" (the engine settles the current input), "return"
// (the turn hands back what was never taken).
TEST(SteeringTest, TellsTheViewerWhatBecameOfEachInput) {
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> told;
    std::optional<std::string> retained;
  };
  const Row rows[] = {
      {"taken in push order, then nothing",
       {"push a", "push b", "push c", "take a", "take b", "take c", "take -"},
       {},
       std::nullopt},
      {"never taken", {"push a", "return"}, {"finished a returned"}, std::nullopt},
      {"no current input", {"commit", "keep", "drop"}, {}, std::nullopt},
      {"two taken: only the current one is settled",
       {"push a", "push b", "take a", "commit", "take b", "commit", "keep"},
       {"steered a text-a", "steered b text-b", "finished b kept"},
       "b"},
      {"a later input that does not stay leaves the earlier one retained",
       {"push a", "push b", "take a", "commit", "keep", "take b", "commit", "drop"},
       {"steered a text-a", "finished a kept", "steered b text-b", "finished b returned"},
       "a"},
  };
  dovek_async::Runtime rt(2, 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_testing::TestClient viewer(rt.executor());
    subscribers::Subscribers subs;
    v1::ThreadStarted started;
    started.thread.emplace().thread_id = "thread-1";
    subs.add(1, viewer.outbound(), subscribers::Watcher{.name = "test"}, started);
    (void)viewer.take();
    Steering steering("thread-1", "turn-1", subs);
    // No transcript writer: the input is still handed over, only no record's turn id changes.
    auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "tok").value();
    for (const auto& step : row.steps) {
      std::istringstream in(step);
      std::string verb, id;
      in >> verb >> id;
      if (verb == "push") {
        steering.push(id, UserInput::text_only("text-" + id));
      } else if (verb == "take") {
        std::optional<UserInput> got = take_next(rt, steering, chat);
        if (id == "-") {
          EXPECT_FALSE(got) << step;
        } else {
          ASSERT_TRUE(got) << step;
          EXPECT_EQ(got->text, "text-" + id);
        }
      } else if (verb == "commit") {
        steering.committed(0);
      } else if (verb == "keep" || verb == "drop") {
        dovek_async::block_on(rt.executor(), steering.finished(chat, UserInput(), verb == "keep"));
      } else if (verb == "return") {
        steering.return_untaken();
      }
    }
    EXPECT_EQ(told(viewer), row.told);
    EXPECT_EQ(dovek_async::spawn(rt.executor(), steering.last_retained_input()).wait(), row.retained);
  }
}

// Taking a steered input only renames the turn its records belong to: the session's recency stays
// the turn's own, so a steer neither advances nor re-attributes it in the overlay.
class SteeringWriterTest : public dovek_testing::TempHomeTest {};

TEST_F(SteeringWriterTest, TakingAnInputSwitchesTheRecordsTurnOnly) {
  dovek_async::Runtime rt(2, 1);
  subscribers::Subscribers subs;
  Steering steering("thread-1", "turn-1", subs);
  auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "tok").value();
  auto paths = dovek_config::paths::Paths::from_root(state_root()).value();
  chat.writer.emplace(
      dovek_session_store::writer::SessionWriter::create_for_model_target(paths, "prov", "model-a", "/work").value());
  auto& writer = *chat.writer;
  ASSERT_TRUE(writer.materialize());
  writer.begin_turn("turn-1", 1000);
  const auto before = dovek_session_store::overlay::read_overlay(writer.path()).value();
  ASSERT_EQ(before.recency_turn_id, "turn-1");

  steering.push("input-a", UserInput::text_only("more"));
  std::optional<UserInput> got = take_next(rt, steering, chat);
  ASSERT_TRUE(got);
  EXPECT_EQ(writer.turn_id(), "input-a");
  const auto after = dovek_session_store::overlay::read_overlay(writer.path()).value();
  EXPECT_EQ(after.recency_turn_id, "turn-1");
  EXPECT_EQ(after.recency_at_unix_ms, before.recency_at_unix_ms);
}

}  // namespace
}  // namespace dovek_app_server::live::steering
