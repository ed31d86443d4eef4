#include "dovek-app-server/subscribers/turn_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/protobuf.h"

namespace dovek_app_server::subscribers {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::subscribers::turn_log::kBudgetBytes;
using dovek_app_server::subscribers::turn_log::TurnLog;

v1::Notification started(const std::string& turn) {
  v1::Notification n;
  auto& s = n.set_turn_started();
  s.thread_id = "t";
  s.turn_id = turn;
  return n;
}

v1::Notification completed(const std::string& turn) {
  v1::Notification n;
  n.set_turn_completed().turn_id = turn;
  return n;
}

v1::Notification failed(const std::string& turn) {
  v1::Notification n;
  n.set_turn_failed().turn_id = turn;
  return n;
}

// A turn event of `turn` whose kind `fill` sets.
template <class F>
v1::Notification event(const std::string& turn, F fill) {
  v1::Notification n;
  auto& e = n.set_turn_event_notification();
  e.thread_id = "t";
  e.turn_id = turn;
  fill(e.event.emplace());
  return n;
}

v1::Notification text(const std::string& s, const std::string& turn = "u1") {
  return event(turn, [&](v1::TurnEvent& e) { e.set_assistant_text().text = s; });
}
v1::Notification reasoning(const std::string& s) {
  return event("u1", [&](v1::TurnEvent& e) { e.set_reasoning_text().text = s; });
}
v1::Notification chunk(const std::string& call, const std::string& line) {
  return event("u1", [&](v1::TurnEvent& e) {
    auto& c = e.set_tool_call_chunk();
    c.call_id = call;
    c.line = line;
  });
}
v1::Notification input_progress(const std::string& call, uint64_t bytes) {
  return event("u1", [&](v1::TurnEvent& e) {
    auto& p = e.set_tool_input_progress();
    p.call_id = call;
    p.input_bytes = bytes;
  });
}
v1::Notification shell_progress(const std::string& line) {
  return event("u1", [&](v1::TurnEvent& e) { e.set_user_shell_progress().line = line; });
}
v1::Notification tool_start(const std::string& call) {
  return event("u1", [&](v1::TurnEvent& e) { e.set_tool_call_start().call_id = call; });
}

// Each logged entry as "<kind number>:<text, call id or line>".
std::vector<std::string> shape(const TurnLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    const auto& ev = *e.event;
    std::string what;
    if (auto* a = ev.assistant_text()) what = a->text;
    if (auto* r = ev.reasoning_text()) what = r->text;
    if (auto* c = ev.tool_call_chunk()) what = c->call_id + "/" + c->line;
    if (auto* p = ev.tool_input_progress()) what = p->call_id + "/" + std::to_string(p->input_bytes);
    if (auto* s = ev.user_shell_progress()) what = s->line;
    if (auto* s = ev.tool_call_start()) what = s->call_id;
    out.push_back(std::to_string(ev.kind.number()) + ":" + what);
  }
  return out;
}

// The size kept counts each logged or merged delta at its encoded size, whatever the lengths of
// its text and ids, the stream it belongs to and the deltas of other lengths before it.
TEST(TurnLog, SizeCountsEachDeltaAtItsEncodedSize) {
  TurnLog log;
  log.record(started("u1"));
  std::vector<v1::Notification> deltas;
  for (const std::string& s :
       std::vector<std::string>{"", "a", "tok ", "tok ", std::string(62, 'x'), std::string(63, 'y'),
                                std::string(64, 'z'), std::string(300, 'w'), std::string(130, 'v'), "tok "})
    deltas.push_back(text(s));
  deltas.push_back(reasoning("tok "));
  deltas.push_back(reasoning("a"));
  auto other_thread = text("tok ");
  other_thread.turn_event_notification()->thread_id = std::string(130, 't');
  deltas.push_back(other_thread);
  deltas.push_back(text("tok "));
  deltas.push_back(text(std::string(130, 'v')));
  size_t expected = 0;
  for (const auto& d : deltas) {
    log.record(d);
    expected += dovek_formats::protobuf::encoded_size(*d.turn_event_notification());
  }
  EXPECT_EQ(log.bytes(), expected);
}

TEST(TurnLog, MergesStreamedTextOfOneKind) {
  TurnLog log;
  log.record(started("u1"));
  for (int i = 0; i < 20; ++i) log.record(text("0123456789"));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].event->assistant_text()->text.size(), 200u);
  log.record(reasoning("r1"));
  log.record(reasoning("r2"));
  log.record(text("a"));
  std::string joined;
  for (int i = 0; i < 20; ++i) joined += "0123456789";
  EXPECT_EQ(shape(log), (std::vector<std::string>{"1:" + joined, "2:r1r2", "1:a"}));
}

TEST(TurnLog, AMergeStopsAtTheEntryTextLimit) {
  TurnLog log;
  log.record(started("u1"));
  log.record(text(std::string(262'140, 'a')));
  log.record(text("0123"));  // exactly at the limit: merged
  ASSERT_EQ(log.entries().size(), 1u);
  log.record(text("x"));
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[1].event->assistant_text()->text, "x");
}

TEST(TurnLog, ProgressReplacesItsPredecessorInPlace) {
  TurnLog log;
  log.record(started("u1"));
  log.record(chunk("c1", "one"));
  log.record(input_progress("p1", 10));
  log.record(shell_progress("s1"));
  log.record(chunk("c2", "other"));
  log.record(chunk("c1", "two"));
  log.record(input_progress("p2", 20));  // another call still replaces
  log.record(shell_progress("s2"));
  EXPECT_EQ(shape(log), (std::vector<std::string>{"7:c1/two", "21:p2/20", "14:s2", "7:c2/other"}));
}

TEST(TurnLog, OnlyEventsOfTheRunningTurnWithAKindAreLogged) {
  TurnLog log;
  log.record(text("before any turn"));
  EXPECT_TRUE(log.catch_up().empty());
  log.record(started("u1"));
  log.record(text("elsewhere", "u0"));
  v1::Notification kindless;
  kindless.set_turn_event_notification().turn_id = "u1";
  log.record(kindless);
  log.record(event("u1", [](v1::TurnEvent&) {}));  // a TurnEvent without a kind
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(log.bytes(), 0u);
}

TEST(TurnLog, CatchUpFollowsTheTurn) {
  TurnLog log;
  log.record(started("u1"));
  log.record(text("hi"));
  log.record(tool_start("c1"));
  auto replay = log.catch_up();
  ASSERT_EQ(replay.size(), 3u);
  EXPECT_EQ(replay[0].turn_started()->turn_id, "u1");
  EXPECT_EQ(replay[1].turn_event_notification()->event->assistant_text()->text, "hi");
  EXPECT_EQ(replay[2].turn_event_notification()->event->tool_call_start()->call_id, "c1");

  log.record(started("u2"));  // a new start while running begins afresh
  replay = log.catch_up();
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0].turn_started()->turn_id, "u2");

  for (auto end : {completed("u2"), failed("u3")}) {
    log.record(started("u3"));
    log.record(text("x", "u3"));
    log.record(end);
    EXPECT_TRUE(log.catch_up().empty());
    EXPECT_EQ(log.bytes(), 0u);
  }
}

TEST(TurnLog, OverTheBudgetProgressGoesFirstThenReasoningNeverText) {
  TurnLog log;
  log.record(started("u1"));
  const std::string big(200'000, 'x');
  // Reasoning and text alternate so that nothing merges; progress entries have calls of their own.
  for (int i = 0; i < 8; ++i) {
    log.record(chunk("c" + std::to_string(i), big));
    log.record(reasoning(big));
    log.record(text(big));
  }
  // 24 entries of about 200 kB: 4.8 MB, so the oldest chunks went.
  auto s = shape(log);
  EXPECT_LE(log.bytes(), kBudgetBytes);
  size_t chunks = 0, texts = 0, reasonings = 0;
  for (const auto& e : log.entries()) {
    const uint32_t k = e.event->kind.number();
    chunks += k == v1::TurnEvent::kToolCallChunk;
    texts += k == v1::TurnEvent::kAssistantText;
    reasonings += k == v1::TurnEvent::kReasoningText;
  }
  EXPECT_EQ(texts, 8u);
  EXPECT_EQ(reasonings, 8u);
  EXPECT_LT(chunks, 8u);
  EXPECT_EQ(log.entries().back().event->assistant_text()->text, big);
  // The newest chunk is the one kept last.
  EXPECT_NE(std::find(s.begin(), s.end(), "7:c7/" + big), s.end());

  // More text: chunks go, then reasoning, oldest first; the text stays though it is over budget.
  for (int i = 0; i < 24; ++i) {
    log.record(tool_start("s" + std::to_string(i)));  // keeps the texts from merging
    log.record(text(big));
  }
  for (const auto& e : log.entries()) {
    const uint32_t k = e.event->kind.number();
    EXPECT_NE(k, v1::TurnEvent::kToolCallChunk);
    EXPECT_NE(k, v1::TurnEvent::kReasoningText);
  }
  EXPECT_EQ(log.entries().size(), 8u + 48u);
  EXPECT_GT(log.bytes(), kBudgetBytes);
}

// An entry removed for the budget moves those after it up: the next chunk of a moved call still
// replaces its own entry, and a chunk of the removed call starts a new one at the end.
TEST(TurnLog, ProgressAfterARemovalFindsItsEntry) {
  TurnLog log;
  log.record(started("u1"));
  const std::string half(2'000'000, 'r');
  log.record(chunk("a", std::string(300'000, 'a')));
  log.record(reasoning(half));
  log.record(chunk("b", "one"));
  log.record(reasoning(half + "!"));  // not merged: a chunk stands between
  const std::string r1 = "2:" + half, r2 = "2:" + half + "!";
  ASSERT_EQ(shape(log), (std::vector<std::string>{r1, "7:b/one", r2}));
  log.record(chunk("b", "two"));
  log.record(chunk("a", "again"));
  EXPECT_EQ(shape(log), (std::vector<std::string>{r1, "7:b/two", r2, "7:a/again"}));
  EXPECT_LE(log.bytes(), kBudgetBytes);
}

// Thousands of calls whose chunks overflow the budget: the oldest chunks go one by one while
// every start stays, a chunk of a call that kept its entry still replaces it in place, one of a
// call whose entry went starts a new entry at the end, and text after a chunk removed from the
// end merges with the text before it.
TEST(TurnLog, ManyRemovalsKeepTheOrderAndThePlaces) {
  TurnLog log;
  log.record(started("u1"));
  const std::string line(2'000, 'x');
  constexpr int kCalls = 6'000;
  for (int i = 0; i < kCalls; ++i) {
    log.record(tool_start("c" + std::to_string(i)));
    log.record(chunk("c" + std::to_string(i), line));
  }
  EXPECT_LE(log.bytes(), kBudgetBytes);
  auto s = shape(log);
  // Every start, in order; the chunks kept are those of the latest calls, each after its start.
  size_t at = 0;
  int first_kept = -1;
  for (int i = 0; i < kCalls; ++i) {
    const std::string id = "c" + std::to_string(i);
    ASSERT_LT(at, s.size());
    ASSERT_EQ(s[at++], "6:" + id);
    if (at < s.size() && s[at] == "7:" + id + "/" + line) {
      if (first_kept < 0) first_kept = i;
      ++at;
    } else {
      ASSERT_LT(first_kept, 0) << "a chunk is missing after the first kept one, at " << id;
    }
  }
  EXPECT_EQ(at, s.size());
  ASSERT_GT(first_kept, 0);
  ASSERT_LT(first_kept, kCalls - 1);

  const std::string kept = "c" + std::to_string(first_kept + 1);
  const std::string gone = "c" + std::to_string(first_kept - 1);
  log.record(chunk(kept, "again"));
  log.record(chunk(gone, "back"));
  s = shape(log);
  const size_t kept_at = static_cast<size_t>(first_kept) + 3;  // behind its own start
  ASSERT_LT(kept_at, s.size());
  EXPECT_EQ(s[kept_at - 1], "6:" + kept);
  EXPECT_EQ(s[kept_at], "7:" + kept + "/again");
  EXPECT_EQ(s.back(), "7:" + gone + "/back");

  // The last entry, a chunk grown past the budget, goes; the text before it is then the last.
  TurnLog tail;
  tail.record(started("u1"));
  tail.record(text("a"));
  tail.record(chunk("z", "last"));
  tail.record(chunk("z", std::string(kBudgetBytes, 'z')));
  EXPECT_EQ(shape(tail), (std::vector<std::string>{"1:a"}));
  tail.record(text("b"));
  EXPECT_EQ(shape(tail), (std::vector<std::string>{"1:ab"}));
  EXPECT_EQ(tail.catch_up().size(), 2u);
}

}  // namespace

}  // namespace dovek_app_server::subscribers
