#include "async/loop_seat.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "async/runtime.h"

namespace dovek_async {
namespace {

size_t index_of(Runtime& rt, const Loop& loop) {
  for (size_t i = 0; i < rt.loop_count(); ++i)
    if (rt.loop(i) == loop) return i;
  return SIZE_MAX;
}

// Seats taken with no preference on loops at rest go one to each loop in use before any gets a
// second; the loops past those stay free.
TEST(LoopSeatTest, SeatsSpreadOverTheLoopsInUse) {
  Runtime rt(3, 1);
  std::vector<LoopSeat> seats;
  std::map<size_t, int> per_loop;
  for (int i = 0; i < 4; ++i) {
    seats.push_back(take_seat(rt, std::nullopt));
    ++per_loop[index_of(rt, seats.back().loop)];
    if (i == 1) {
      EXPECT_EQ(per_loop, (std::map<size_t, int>{{0, 1}, {1, 1}}));
    }
  }
  EXPECT_EQ(per_loop, (std::map<size_t, int>{{0, 2}, {1, 2}}));
}

// Each busy loop, or one holding SEATS_PER_LOOP seats, brings one more into use, and a seat goes
// to the least taken loop in use that is neither; the preferred loop only while it is in use, not
// busy and within its share.
TEST(LoopSeatTest, BusyLoopsBringMoreIntoUse) {
  struct Case {
    const char* what;
    std::vector<LoopLoad> loads;
    std::optional<size_t> preferred;
    size_t start;
    size_t chosen;
  };
  const LoopLoad idle{}, busy{.seats = 0, .busy = true};
  const auto seats = [](size_t n, bool b = false) { return LoopLoad{.seats = n, .busy = b}; };
  static_assert(SEATS_PER_LOOP == 8, "the full loops below hold 8 seats");
  const std::vector<Case> cases = {
      {"at rest, ties go round the loops in use", {idle, idle, idle, idle}, std::nullopt, 3, 1},
      {"at rest, the least taken in use", {seats(2), seats(1), idle, idle}, std::nullopt, 0, 1},
      {"one busy loop brings a third", {seats(1, true), seats(1), idle, idle}, std::nullopt, 0, 2},
      {"two busy bring a fourth", {seats(3, true), seats(3, true), seats(1), idle}, std::nullopt, 0, 3},
      {"every loop in use busy: the least taken", {seats(2, true), seats(1, true)}, std::nullopt, 0, 1},
      {"busy loops past the first still count", {idle, seats(1), busy, idle}, std::nullopt, 1, 0},
      {"the preferred within its share", {seats(2), seats(1), idle}, 0, 1, 0},
      {"the preferred past its share", {seats(3), seats(1), idle}, 0, 1, 1},
      {"the preferred while busy", {seats(1, true), seats(2), idle, idle}, 0, 0, 2},
      {"the preferred out of use", {idle, idle, idle}, 2, 0, 0},
      {"loops holding their share bring one more", {seats(8), seats(8), idle, idle}, std::nullopt, 0, 2},
      {"one full loop brings a third", {seats(8), seats(7), idle}, std::nullopt, 0, 2},
      {"the preferred when full", {seats(8), seats(7), seats(7)}, 0, 0, 1},
      {"every loop full: the least taken", {seats(9), seats(8)}, std::nullopt, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_loop(c.loads, c.preferred, c.start), c.chosen) << c.what;
}

// A preferred loop keeps what starts there while it holds at most one seat more than the least
// taken loop; past that the seat goes to the least taken.
TEST(LoopSeatTest, APreferredLoopIsTakenWhileItCarriesNoMoreThanItsShare) {
  Runtime rt(3, 1);
  const Loop home = rt.loop(1);
  struct Case {
    int taken_at_home;  // seats already on the preferred loop, none elsewhere
    bool stays_home;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}}) {
    std::vector<LoopSeat> held;
    for (int i = 0; i < c.taken_at_home; ++i) held.push_back(take_seat(rt, home));
    for (const auto& s : held) ASSERT_EQ(s.loop, home);
    const auto next = take_seat(rt, home);
    EXPECT_EQ(next.loop == home, c.stays_home) << c.taken_at_home << " seats at home";
  }
}

// A seat counts until its last copy goes: a loop given back is the least taken again.
TEST(LoopSeatTest, ASeatCountsUntilItsLastCopyGoes) {
  Runtime rt(2, 1);
  auto first = take_seat(rt, rt.loop(0));
  auto second = take_seat(rt, std::nullopt);
  ASSERT_EQ(index_of(rt, second.loop), 1u);
  auto copy = first.held;
  first.held.reset();
  // Loop 0 still holds the copy: both loops hold one, and loop 1 may take one more.
  EXPECT_EQ(take_seat(rt, rt.loop(1)).loop, rt.loop(1));
  copy.reset();
  // Loop 0 holds none now, loop 1 one: a seat with no preference goes to loop 0.
  EXPECT_EQ(index_of(rt, take_seat(rt, std::nullopt).loop), 0u);
  // A preference that is no loop of the runtime counts as none.
  Runtime other(1, 1);
  EXPECT_EQ(index_of(rt, take_seat(rt, other.loop(0)).loop), 0u);
}

}  // namespace
}  // namespace dovek_async
