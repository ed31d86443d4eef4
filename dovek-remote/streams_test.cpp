#include "dovek-remote/streams.h"

#include <gtest/gtest.h>

#include <map>

#include "log/log.h"

namespace dovek_remote::streams {
namespace {

class RecordingLauncher final : public Launcher {
 public:
  std::expected<void, Error> launch(const std::string& stream_id, Input input, Events) override {
    if (fail) return std::unexpected(Error::failed("No server."));
    inputs[stream_id] = std::move(input);
    ++launched;
    return {};
  }
  // What the local end of `id` has been handed so far, and whether its input has ended.
  std::vector<std::string> taken(const std::string& id, bool* ended = nullptr) {
    std::vector<std::string> out;
    std::string f;
    while (inputs[id]->try_receive(f)) out.push_back(f);
    if (ended) *ended = inputs[id]->ready();
    return out;
  }

  bool fail = false;
  int launched = 0;
  std::map<std::string, Input> inputs;
};

class StreamsTest : public ::testing::Test {
 protected:
  bool warned(std::string_view message) const {
    for (const auto& e : log.events())
      if (e.message == message) return true;
    return false;
  }

  dovek_log::Capture log;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  Events events = std::make_shared<dovek_async::Queue<StreamEvent>>(256);
  Streams table{launcher, events};
};

TEST_F(StreamsTest, DeliversInOrderDropsDuplicatesAndEndsAStreamAtAGap) {
  ASSERT_TRUE(table.open("s"));
  ASSERT_TRUE(table.open("s"));
  EXPECT_EQ(launcher->launched, 1);
  EXPECT_EQ(table.deliver("s", 1, "a"), 1u);
  EXPECT_EQ(table.deliver("s", 2, "b"), 2u);
  EXPECT_EQ(table.deliver("s", 1, "a"), 2u);  // the current number, not the duplicate's
  EXPECT_EQ(table.received(), (std::vector<std::pair<std::string, uint64_t>>{{"s", 2}}));
  EXPECT_FALSE(warned("ending a stream that fell out of order"));
  EXPECT_EQ(table.deliver("s", 4, "d"), std::nullopt);
  EXPECT_TRUE(warned("ending a stream that fell out of order"));
  EXPECT_EQ(table.find("s"), nullptr);
  bool ended = false;
  EXPECT_EQ(launcher->taken("s", &ended), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(table.deliver("s", 5, "e"), std::nullopt);
  EXPECT_EQ(table.deliver("unknown", 1, "x"), std::nullopt);
}

TEST_F(StreamsTest, AFullInputQueueEndsTheStream) {
  ASSERT_TRUE(table.open("s"));
  for (uint64_t i = 1; i <= STREAM_INPUT_CAPACITY; ++i) ASSERT_EQ(table.deliver("s", i, "f"), i);
  EXPECT_EQ(table.deliver("s", STREAM_INPUT_CAPACITY + 1, "f"), std::nullopt);
  EXPECT_TRUE(warned("ending a stream that fell out of order"));
  EXPECT_EQ(launcher->taken("s").size(), STREAM_INPUT_CAPACITY);
}

TEST_F(StreamsTest, HoldsExactlyFourMebibytesUnacknowledged) {
  ASSERT_TRUE(table.open("s"));
  EXPECT_EQ(table.push("s", std::string(MAX_UNACKED_BYTES - 10, 'x')), 1u);
  EXPECT_EQ(table.push("s", std::string(10, 'y')), 2u);
  EXPECT_EQ(table.find("s")->unacked_bytes, MAX_UNACKED_BYTES);
  table.acknowledge("s", 1);
  EXPECT_EQ(table.find("s")->unacked_bytes, 10u);
  EXPECT_EQ(table.push("s", std::string(MAX_UNACKED_BYTES - 10, 'x')), 3u);
  EXPECT_FALSE(warned("ending a stream the relay stopped acknowledging"));
  EXPECT_EQ(table.push("s", "z"), std::nullopt);
  EXPECT_TRUE(warned("ending a stream the relay stopped acknowledging"));
  EXPECT_EQ(table.find("s"), nullptr);
  EXPECT_EQ(table.push("s", "z"), std::nullopt);
}

TEST_F(StreamsTest, ReadyResendsWhatTheRelayLacksAndDropsWhatItDoesNotList) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(table.open(id));
  for (const char* f : {"1", "2", "3", "4"}) ASSERT_TRUE(table.push("a", f));
  ASSERT_TRUE(table.push("b", "only"));
  auto r = table.ready({{"a", 1}, {"x", 0}, {"a", 2}, {"b", 0}});
  ASSERT_EQ(r.resend.size(), 3u);
  EXPECT_EQ(r.resend[0].stream_id, "a");
  EXPECT_EQ(r.resend[0].seq, 3u);
  EXPECT_EQ(*r.resend[0].frame, "3");
  EXPECT_EQ(r.resend[1].seq, 4u);
  EXPECT_EQ(r.resend[2].stream_id, "b");
  EXPECT_EQ(r.resend[2].seq, 1u);
  EXPECT_EQ(r.unknown, (std::vector<std::string>{"x"}));
  EXPECT_EQ(table.find("c"), nullptr);
  bool ended = false;
  launcher->taken("c", &ended);
  EXPECT_TRUE(ended);
  // Numbering goes on where it was.
  EXPECT_EQ(table.push("a", "5"), 5u);

  auto none = table.ready({});
  EXPECT_TRUE(none.resend.empty());
  EXPECT_TRUE(table.received().empty());
}

TEST_F(StreamsTest, ALauncherFailureAddsNothingAndBufferedEventsPushOrClose) {
  launcher->fail = true;
  auto refused = table.open("s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "No server.");
  EXPECT_EQ(table.find("s"), nullptr);
  launcher->fail = false;
  ASSERT_TRUE(table.open("s"));
  table.buffer({StreamEvent::Frame{"s", "held"}});
  EXPECT_EQ(table.find("s")->sent, 1u);
  table.buffer({StreamEvent::End{"s"}});
  EXPECT_EQ(table.find("s"), nullptr);
  ASSERT_TRUE(table.open("t"));
  EXPECT_EQ(table.close_all(), (std::vector<std::string>{"t"}));
  EXPECT_FALSE(table.close("t"));
}

}  // namespace
}  // namespace dovek_remote::streams
