#include "dovek-chat/app/watch/watch.h"

#include <gtest/gtest.h>

namespace dovek_chat::app::watch {
namespace {

event::TurnEvent model(std::string turn) { return event::TurnEvent{std::move(turn), nullptr}; }
event::ForeignTurn of(std::string turn) { return event::ForeignTurn{turn, model(turn)}; }

// The turn ids of the queued model events of `w`.
std::vector<std::string> queued(const Watching& w) {
  std::vector<std::string> ids;
  for (const auto& e : w.queued) {
    if (const auto* t = std::get_if<event::TurnEvent>(&e)) ids.push_back(t->turn_id);
    if (std::holds_alternative<event::UserInput>(e)) ids.push_back("question");
  }
  return ids;
}

TEST(WatchRoute, EventsOfWatchedTurnsWaitInOrder) {
  Watch w;
  EXPECT_FALSE(route(w, event::ForeignTurnStarted{"a", event::cause::Goal{}}));
  EXPECT_FALSE(
      route(w, event::ForeignTurnStarted{"b", event::cause::CloudTaskResult{"c1", event::cause::CloudKind::Megaplan}}));
  ASSERT_EQ(w.watched().size(), 2u);
  EXPECT_EQ(w.watched()[0].turn_id, "a");
  EXPECT_TRUE(std::holds_alternative<event::cause::Goal>(w.watched()[0].cause));

  EXPECT_FALSE(route(w, of("a")));
  EXPECT_FALSE(route(w, of("b")));
  EXPECT_FALSE(route(w, of("a")));
  EXPECT_FALSE(route(w, of("nobody")));  // dropped
  // Unwrapped model events and questions go to the newest watched turn.
  EXPECT_FALSE(route(w, model("x")));
  EXPECT_FALSE(route(w, event::UserInput{}));
  EXPECT_EQ(queued(w.watched()[0]), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(queued(w.watched()[1]), (std::vector<std::string>{"b", "x", "question"}));

  // Shown now: its events pass through unwrapped; a model event is the caller's again.
  w.follow("a");
  auto through = route(w, of("a"));
  ASSERT_TRUE(through);
  EXPECT_EQ(std::get<event::TurnEvent>(*through).turn_id, "a");
  EXPECT_TRUE(route(w, model("y")));
  EXPECT_FALSE(route(w, of("b")));
  EXPECT_EQ(queued(w.watched()[1]).size(), 4u);
}

TEST(WatchRoute, OtherEventsPassThrough) {
  Watch w;
  // Nothing watched: model events and questions are the caller's.
  EXPECT_TRUE(route(w, model("t")));
  EXPECT_TRUE(route(w, event::UserInput{}));
  EXPECT_FALSE(route(w, event::ForeignTurnStarted{"a", event::cause::Unknown{}}));
  auto notice = route(w, event::NoticeText{"hello"});
  ASSERT_TRUE(notice);
  EXPECT_EQ(std::get<event::NoticeText>(*notice).text, "hello");
  EXPECT_TRUE(route(w, event::ToolsChanged{}));
  EXPECT_TRUE(route(w, event::PromptWithdrawn{}));
  EXPECT_TRUE(w.watched()[0].queued.empty());
}

TEST(WatchQueue, TurnsAreTakenUpOldestFirstAndALeftOneWaitsFirstAgain) {
  Watch w;
  EXPECT_FALSE(w.take_next());
  EXPECT_FALSE(w.current());
  (void)route(w, event::ForeignTurnStarted{"a", event::cause::Goal{}});
  (void)route(w, event::ForeignTurnStarted{"b", event::cause::Goal{}});
  (void)route(w, of("a"));

  auto a = w.take_next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->turn_id, "a");
  EXPECT_EQ(queued(*a), (std::vector<std::string>{"a"}));
  EXPECT_EQ(w.current(), "a");
  // Shown now, its events pass while the other's still wait.
  EXPECT_TRUE(route(w, of("a")));
  EXPECT_FALSE(route(w, of("b")));

  // Left for a side conversation: first in line again, without the events already replayed.
  w.suspend(std::move(*a));
  EXPECT_FALSE(w.current());
  ASSERT_EQ(w.watched().size(), 2u);
  EXPECT_EQ(w.watched()[0].turn_id, "a");
  EXPECT_TRUE(w.watched()[0].queued.empty());
  EXPECT_FALSE(route(w, of("a")));
  EXPECT_EQ(queued(w.watched()[0]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(queued(w.watched()[1]), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace dovek_chat::app::watch
