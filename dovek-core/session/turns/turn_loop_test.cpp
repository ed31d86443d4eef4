#include "dovek-core/session/turns/turn.h"

#include <gtest/gtest.h>

#include "dovek-core/session/turns/turn_testing.h"

namespace dovek_core::session::turn {
namespace {

using dovek_testing::GatewayReply;
using namespace test_support;
using namespace turn_events;
namespace fmt = dovek_session_store::format;

// A response that fails before its first event is retried after a back-off; an interrupt during
// that wait ends the turn as a response that brought nothing: the input of a turn that kept
// nothing is withdrawn, and a turn whose last step was a tool round is closed.
TEST_F(TurnTest, AnInterruptDuringTheRetryWaitSettlesTheTurnAsAnEmptyAnswer) {
  options.retry_wait = [this](std::chrono::milliseconds d) {
    retry_waits.push_back(d);
    cancel.cancel();
    return true;
  };
  const GatewayReply cut = GatewayReply::sse({}, /*done=*/false);
  struct Case {
    std::string name;
    std::vector<GatewayReply> replies;
    std::vector<std::string> records;  // the transcript's records, by kind
    size_t history;
  };
  const std::vector<Case> cases = {
      {"first round", {cut}, {"stream_failure"}, 0},
      {"after a tool round",
       {GatewayReply::sse({tool_call(0, "c1", "first"), kStop}), cut},
       {"user", "assistant", "tool_result", "turn_complete", "stream_failure"},
       3},
  };
  for (const auto& c : cases) {
    cancel = dovek_execution_contracts::cancel::CancelToken();
    retry_waits.clear();
    for (const auto& r : c.replies) gateway.push_chat(r);
    ChatSession s = session();
    auto r = turn(s, "go");
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(retry_waits.size(), 1u) << c.name;
    std::vector<std::string> records;
    for (const auto& line : session::test_support::records(s)) {
      auto kind = line.kind();
      if (kind == fmt::ItemKind::Meta || kind == fmt::ItemKind::Usage) continue;
      records.emplace_back(fmt::kItemKindNames[static_cast<size_t>(kind)]);
    }
    EXPECT_EQ(records, c.records) << c.name;
    EXPECT_EQ(s.history.size(), c.history) << c.name;
  }
}

// A call whose outcome carried images is followed by one tool-images event with what the commit
// kept of them, none when the session keeps no transcript; a call without images gets none.
TEST_F(TurnTest, ToolImagesFollowEveryCallThatReturnedImages) {
  struct Case {
    std::string name;
    std::string tool;
    bool saved;
    std::vector<size_t> images;  // the images of each tool-images event
  };
  const Case cases[] = {
      {"saved session", "shot", true, {1}},
      {"unsaved session", "shot", false, {0}},
      {"no images", "first", true, {}},
  };
  for (const auto& c : cases) {
    sink.events.clear();
    gateway.push_chat(GatewayReply::sse({tool_call(0, "c1", c.tool), kStop}));
    gateway.push_chat(answer("seen"));
    ChatSession s = session();
    if (!c.saved) s.writer.reset();
    ASSERT_TRUE(turn(s, "look")) << c.name;
    std::vector<size_t> images;
    for (const auto& e : sink.all<ToolImages>()) {
      EXPECT_EQ(e.call_id, "c1") << c.name;
      images.push_back(e.images.size());
    }
    EXPECT_EQ(images, c.images) << c.name;
  }
}

}  // namespace
}  // namespace dovek_core::session::turn
