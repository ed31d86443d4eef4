/*
 * Checks what a batch reports about calls that send progress, fail or throw. Each test scripts a
 * tool on the fixture's dispatch, runs it and compares outcomes or events from a sink, which is
 * local by default and live when built with `true`. The two modes cut long progress at opposite
 * ends: local keeps the oldest chunks, live the newest.
 */
#include "dovek-core/session/tools/tool_calls.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "dovek-core/session/tools/tool_calls_testing.h"

namespace dovek_core::session::tool_calls {
namespace {

using namespace test_support;
using namespace turn_events;
using namespace std::chrono_literals;

TEST_F(ToolCalls, PanicBecomesTheCallsOutcome) {
  // The unreachable co_return makes the lambda a coroutine, so the exception surfaces when the
  // call is awaited, not when the lambda is called.
  tools->tools["bad"].run = [](ToolChunkTx) -> Async<ToolOutcome> {
    throw std::runtime_error("boom");
    co_return ToolOutcome::ok("");
  };
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "local");
    Sink sink(live);
    auto out = run({call("1", "a"), call("2", "bad"), call("3", "b")}, sink);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"ran a", "(tool panicked: boom)", "ran b"}));
    auto trace = sink.trace();
    // Counted, not compared as a whole trace, because live events of different calls may
    // interleave.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "S:2:bad"), 1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "C:2:(tool panicked: boom)"), 1);
  }
}

TEST_F(ToolCalls, LocalProgressCaps) {
  tools->tools["chatty"].run = [](ToolChunkTx tx) -> Async<ToolOutcome> {
    // The yield lets each chunk be taken before the next is sent. Of 0 to 299, the 256-chunk cap
    // keeps 0 to 255.
    for (int i = 0; i < 300; ++i) {
      tx.send(std::to_string(i));
      co_await yield();
    }
    co_return ToolOutcome::ok("");
  };
  // 65,000 bytes forwarded; then, pending at completion, 1,000 bytes (over) and 100 (fits).
  tools->tools["bulky"].run = [](ToolChunkTx tx) -> Async<ToolOutcome> {
    for (int i = 0; i < 65; ++i) {
      tx.send(std::string(1000, 'x'));
      co_await yield();
    }
    tx.send(std::string(1000, 'y'));
    tx.send(std::string(100, 'z'));
    co_return ToolOutcome::ok("");
  };
  Sink sink;
  run({call("1", "chatty"), call("2", "bulky")}, sink);
  std::vector<std::string> chatty, bulky;
  for (const auto& e : sink.events)
    if (auto* c = std::get_if<ToolCallChunk>(&e)) (c->call_id == "1" ? chatty : bulky).push_back(c->text);
  ASSERT_EQ(chatty.size(), 256u);
  EXPECT_EQ(chatty.back(), "255");
  // After 65,000 bytes the 65,536 cap leaves 536: the 1,000 bytes of y are dropped, the 100 of z
  // still fit. One oversized chunk doesn't end the progress, so 65 + 1 = 66.
  ASSERT_EQ(bulky.size(), 66u);
  EXPECT_EQ(bulky.back(), std::string(100, 'z'));
}

TEST_F(ToolCalls, LiveProgressKeepsTheNewest64) {
  tools->tools["burst"].run = [](ToolChunkTx tx) -> Async<ToolOutcome> {
    // Sent without a yield, so all 100 pile up. The channel holds 64, the first 36 are lost, and
    // 37 to 100 arrive as one chunk joined by newlines.
    for (int i = 1; i <= 100; ++i) tx.send(std::to_string(i));
    co_return ToolOutcome::ok("");
  };
  Sink sink(true);
  run({call("1", "burst")}, sink);
  std::string expected;
  for (int i = 37; i <= 100; ++i) expected += (i == 37 ? "" : "\n") + std::to_string(i);
  EXPECT_EQ(sink.trace(), (std::vector<std::string>{"S:1:burst", "C:1:" + expected, "E:1:burst::ok"}));
}

TEST_F(ToolCalls, FailureWithoutProgress) {
  struct Case {
    std::string content;
    std::vector<std::string> trace;
  };
  // A failed call that sent no progress shows its error text as a chunk; an empty text gives no
  // chunk at all.
  for (const auto& c :
       std::vector<Case>{{"", {"S:1:f", "E:1:f::err"}}, {"oops", {"S:1:f", "C:1:oops", "E:1:f:oops:err"}}}) {
    tools->tools["f"].run = [c](ToolChunkTx) -> Async<ToolOutcome> { co_return ToolOutcome::error(c.content); };
    Sink sink;
    run({call("1", "f")}, sink);
    EXPECT_EQ(sink.trace(), c.trace);
  }
}

TEST(MaxImageBytes, ByProvider) {
  EXPECT_EQ(max_image_bytes("claude-sonnet"), 5'242'880u);
  EXPECT_EQ(max_image_bytes("gpt-5"), 20'971'520u);
  EXPECT_EQ(max_image_bytes("local-llama"), 26'214'400u);
}

}  // namespace
}  // namespace dovek_core::session::tool_calls
