/*
 * Checks the channel from both ends: sends succeed in order until the receiver is destroyed, and a
 * waiting reader finishes once the last sender is gone.
 */
#include "dovek-chat/app/event.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"

namespace dovek_chat::app::event {
namespace {

TEST(AppEventChannel, SendsUntilTheReceiverGoes) {
  auto [tx, rx] = channel();
  AppEventSender copy = tx;
  EXPECT_EQ(rx.senders(), 2u);
  EXPECT_TRUE(tx.send(UpdateNotice{"one"}));
  EXPECT_TRUE(copy.send(ProjectInstructions{nullptr, true}));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<UpdateNotice>(*first).text, "one");
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::get<ProjectInstructions>(*second).flag);
  EXPECT_FALSE(rx.try_recv());
  { AppEventReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send(UpdateNotice{"late"}));
}

// Ends on the empty result of recv. Each event must be an UpdateNotice, or std::get throws.
dovek_async::Async<std::vector<std::string>> drain(AppEventReceiver& rx) {
  std::vector<std::string> texts;
  while (auto e = co_await rx.recv()) texts.push_back(std::get<UpdateNotice>(*e).text);
  co_return texts;
}

TEST(AppEventChannel, ReceivingEndsWhenTheLastSenderGoes) {
  dovek_async::Runtime rt(1, 1);
  auto [tx, rx] = channel();
  auto reader = dovek_async::spawn(rt.executor(), drain(rx));
  // Held in an optional so that the test decides when it goes. The count is 2 here, still 2 after
  // the move below, 1 after the block and 0 after the reset, which lets the reader finish.
  std::optional<AppEventSender> second(tx);
  {
    AppEventSender moved = std::move(tx);
    EXPECT_TRUE(moved.send(UpdateNotice{"a"}));
  }
  EXPECT_TRUE(second->send(UpdateNotice{"b"}));
  second.reset();
  EXPECT_EQ(reader.wait(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace dovek_chat::app::event
