#include "dovek-core/session/stream/stream_loop.h"

#include <gtest/gtest.h>

#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/session_testing.h"
#include "session-store/reader.h"

namespace dovek_core::session::stream_loop {
namespace {

namespace fmt = dovek_session_store::format;
using turn_events::EffectiveSpeed;

class Events : public turn_events::TurnSink {
 public:
  void emit(turn_events::TurnEvent e) override {
    if (auto* s = std::get_if<EffectiveSpeed>(&e)) speeds.push_back(*s);
  }
  std::vector<EffectiveSpeed> speeds;
};

class StreamStatusTest : public test_support::SessionTest {
 protected:
  // The effective speeds of the usage records in the transcript, in order.
  std::vector<std::optional<fmt::Speed>> persisted(const ChatSession& s) {
    std::vector<std::optional<fmt::Speed>> out;
    for (const auto& item : test_support::records(s)) {
      if (item.kind() == fmt::ItemKind::Usage) out.push_back(item.get<fmt::ItemKind::Usage>().last_effective_speed);
    }
    return out;
  }
};

TEST_F(StreamStatusTest, OnlyTheFirstStandardAnswerToAFastRequestIsMarkedAndOnlyChangesArePersisted) {
  using S = ServingMode;
  struct Case {
    const char* name;
    S requested;
    std::vector<S> served;  // one report per response of one turn
    std::vector<bool> marks;
    std::vector<std::optional<fmt::Speed>> persisted;
  };
  const std::vector<Case> cases = {
      {"fast served after standard",
       S::Fast,
       {S::Standard, S::Standard, S::Fast, S::Standard},
       {true, false, false, false},
       {fmt::Speed::Standard, fmt::Speed::Fast, fmt::Speed::Standard}},
      {"fast served as asked", S::Fast, {S::Fast, S::Fast}, {false, false}, {fmt::Speed::Fast}},
      {"standard asked and served", S::Standard, {S::Standard, S::Standard}, {false, false}, {fmt::Speed::Standard}},
      {"ultra fast asked, standard served",
       S::UltraFast,
       {S::Standard, S::UltraFast},
       {false, false},
       {fmt::Speed::Standard, fmt::Speed::UltraFast}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSession s = session_with_writer();
    s.serving_mode = c.requested;
    Events sink;
    bool fallback_marked = false;
    for (S served : c.served) {
      if (emit_stream_status(s, served, fallback_marked, sink)) s.persist_usage_snapshot(s.usage);
    }
    ASSERT_EQ(sink.speeds.size(), c.served.size());
    for (size_t i = 0; i < c.served.size(); ++i) {
      EXPECT_EQ(sink.speeds[i].requested, c.requested);
      EXPECT_EQ(sink.speeds[i].effective, c.served[i]);
      EXPECT_EQ(sink.speeds[i].show_notice, c.marks[i]) << "report " << i;
    }
    EXPECT_EQ(persisted(s), c.persisted);
    EXPECT_EQ(s.usage.last_effective_speed, c.persisted.back());
  }
}

TEST_F(StreamStatusTest, EachTurnMarksItsOwnFirstFallback) {
  ChatSession s = session_with_writer();
  s.serving_mode = ServingMode::Fast;
  Events sink;
  for (int turn = 0; turn < 2; ++turn) {
    bool fallback_marked = false;
    for (int report = 0; report < 2; ++report) {
      if (emit_stream_status(s, ServingMode::Standard, fallback_marked, sink)) s.persist_usage_snapshot(s.usage);
    }
  }
  ASSERT_EQ(sink.speeds.size(), 4u);
  EXPECT_TRUE(sink.speeds[0].show_notice);
  EXPECT_FALSE(sink.speeds[1].show_notice);
  EXPECT_TRUE(sink.speeds[2].show_notice);
  EXPECT_FALSE(sink.speeds[3].show_notice);
  // The speed did not change after the first report: one snapshot in all.
  EXPECT_EQ(persisted(s).size(), 1u);
}

}  // namespace
}  // namespace dovek_core::session::stream_loop
