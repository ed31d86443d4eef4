#include "dovek-tools/shared_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dovek_tools::shared_list {
namespace {

TEST(SharedList, TakeEmptiesInAppendOrder) {
  SharedList<std::string> list;
  EXPECT_TRUE(list.take().empty());
  list.push("a");
  list.push("b");
  list.push("c");
  EXPECT_EQ(list.take(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(list.take().empty());
  list.push("d");
  EXPECT_EQ(list.take(), std::vector<std::string>{"d"});
}

TEST(SharedList, AppendsFromManyThreadsAreAllKeptEachInItsOrder) {
  constexpr int kThreads = 4, kEach = 2000;
  SharedList<std::pair<int, int>> list;
  std::vector<std::pair<int, int>> taken;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&list, t] {
        for (int i = 0; i < kEach; ++i) list.push({t, i});
      });
    // Emptied while the appends go on: nothing is lost between two takes.
    for (int k = 0; k < 50; ++k)
      for (auto& item : list.take()) taken.push_back(item);
  }
  for (auto& item : list.take()) taken.push_back(item);
  ASSERT_EQ(taken.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : taken) EXPECT_EQ(i, next[t]++);
}

TEST(SharedList, ItemsLeftAtTheEndAreFreed) {
  auto item = std::make_shared<int>(1);
  {
    SharedList<std::shared_ptr<int>> list;
    list.push(item);
    list.push(item);
    EXPECT_EQ(item.use_count(), 3);
  }
  EXPECT_EQ(item.use_count(), 1);
}

}  // namespace
}  // namespace dovek_tools::shared_list
