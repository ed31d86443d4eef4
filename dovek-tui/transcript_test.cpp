/*
 * Drives the store with entries of an exact text size, so that evictions can be worked out from
 * the 16 MiB budget. One test covers the edges of the budget and clear; the other runs far past it
 * and then checks order, lookup and partial copies.
 */
#include "dovek-tui/transcript.h"

#include <gtest/gtest.h>

namespace dovek_tui {

namespace {

using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::transcript::PagerReplacement;
using dovek_tui::transcript::PagerReplacementStore;

PagerReplacement entry(size_t bytes, size_t start) {
  return PagerReplacement{.lines = {Line::raw(std::string(bytes, 'x'))}, .start = start, .end = start + 1};
}

TEST(PagerReplacementStore, EvictsTheOldestButNeverTheNewest) {
  PagerReplacementStore store;
  // At 20 MiB this entry alone exceeds the budget, yet it stays until a newer one arrives.
  store.push(entry(20 * 1024 * 1024, 0));
  EXPECT_EQ(store.entries().size(), 1u);
  EXPECT_FALSE(store.evicted());
  store.push(entry(10, 5));
  ASSERT_EQ(store.entries().size(), 1u);
  EXPECT_EQ(store.entries()[0].start, 5u);
  EXPECT_TRUE(store.evicted());
  EXPECT_EQ(store.total_bytes(), 10u);
  EXPECT_NE(store.find(5), nullptr);
  EXPECT_EQ(store.find(0), nullptr);

  store.clear();
  EXPECT_TRUE(store.entries().empty());
  EXPECT_FALSE(store.evicted());
  EXPECT_EQ(store.total_bytes(), 0u);
  // Within the budget nothing goes.
  for (size_t i = 0; i < 4; ++i) store.push(entry(4 * 1024 * 1024, i));
  EXPECT_EQ(store.entries().size(), 4u);
  // Four entries of 4 MiB meet the budget exactly; one more byte pushes out the entry that starts
  // at 0, so the front now starts at 1.
  store.push(entry(1, 9));
  EXPECT_EQ(store.entries().size(), 4u);
  EXPECT_EQ(store.entries().front().start, 1u);
}

TEST(PagerReplacementStore, ALongSessionPastTheBudgetKeepsTheNewestInOrder) {
  // Once full, every push evicts one entry: the newest stay, in order, at the budget.
  constexpr size_t kBytes = 256, kFull = dovek_tui::transcript::kPagerBudgetBytes / kBytes;
  PagerReplacementStore store;
  for (size_t i = 0; i < kFull; ++i) store.push(entry(kBytes, i));
  EXPECT_FALSE(store.evicted());
  // kFull is 65536, so these 131072 pushes evict just as many entries and leave the starts from 2
  // * kFull up to 3 * kFull - 1.
  for (size_t i = kFull; i < 3 * kFull; ++i) store.push(entry(kBytes, i));
  EXPECT_TRUE(store.evicted());
  ASSERT_EQ(store.entries().size(), kFull);
  EXPECT_EQ(store.total_bytes(), dovek_tui::transcript::kPagerBudgetBytes);
  for (size_t i = 0; i < kFull; ++i) ASSERT_EQ(store.entries()[i].start, 2 * kFull + i) << i;
  EXPECT_EQ(store.find(2 * kFull - 1), nullptr);
  ASSERT_NE(store.find(2 * kFull), nullptr);
  EXPECT_EQ(store.find(3 * kFull - 1)->end, 3 * kFull);
  // The bound is inclusive: starts 2 * kFull to 2 * kFull + 9 are ten entries.
  auto kept = store.kept_through(2 * kFull + 9);
  EXPECT_EQ(kept.entries().size(), 10u);
  EXPECT_EQ(kept.total_bytes(), 10 * kBytes);
}

}  // namespace

}  // namespace dovek_tui
