#include "execution-contracts/progress.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"

namespace dovek_execution_contracts::progress {
namespace {

TEST(Progress, ChunksAreBoundedAtACharacterBoundary) {
  std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1021, 'a') + "\u2026"},
      // byte 1,021 falls inside a two-byte character: cut before it
      {std::string(1020, 'a') + e_acute + "bbb", std::string(1020, 'a') + "\u2026"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = ToolChunkTx::channel();
    ASSERT_TRUE(tx.send(c.in));
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.out);
    EXPECT_LE(got->size(), kMaxChunkBytes);
  }
}

TEST(Progress, KeepsTheNewest64AndLosesOlderOnesSilently) {
  auto [tx, rx] = ToolChunkTx::channel();
  for (int i = 1; i <= 65; ++i) tx.send(std::to_string(i));
  for (int i = 2; i <= 65; ++i) EXPECT_EQ(rx.try_recv(), std::to_string(i));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

dovek_async::Async<std::vector<std::string>> drain(std::shared_ptr<ToolChunkRx> r) {
  std::vector<std::string> got;
  for (;;) {
    auto next = r->recv();
    std::optional<std::string> c = co_await std::move(next);
    if (!c) break;
    got.push_back(*c);
  }
  co_return got;
}

TEST(Progress, SendWithoutReceiverFailsAndRecvEndsAfterClose) {
  {
    auto [tx, rx] = ToolChunkTx::channel();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("x"));
  }
  dovek_async::Runtime rt(2);
  auto [tx, rx] = ToolChunkTx::channel();
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // nothing pending, sender alive
  auto rx_ptr = std::make_shared<ToolChunkRx>(std::move(rx));
  auto task = dovek_async::spawn(rt.executor(), drain(rx_ptr));
  auto tx2 = std::optional<ToolChunkTx>(tx);
  tx.send("a");
  tx2->send("b");
  { auto dropped = std::move(tx); }
  tx2.reset();
  EXPECT_EQ(task.wait(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace dovek_execution_contracts::progress
