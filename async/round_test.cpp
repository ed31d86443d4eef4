#include "async/round.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace dovek_async {
namespace {

// Work left to an open round waits for its close and then runs in order, what it leaves in turn
// included; with no round open it is not taken.
TEST(RoundTest, WorkLeftToARoundRunsWhenItCloses) {
  std::string done;
  std::function<void()> outside = [&] { done += "x"; };
  EXPECT_FALSE(Round::leave(outside));
  ASSERT_TRUE(outside);
  {
    Round round;
    std::function<void()> a = [&] {
      done += "a";
      std::function<void()> c = [&] { done += "c"; };
      EXPECT_TRUE(Round::leave(c));
    };
    std::function<void()> b = [&] { done += "b"; };
    EXPECT_TRUE(Round::leave(a));
    EXPECT_TRUE(Round::leave(b));
    EXPECT_EQ(done, "");
    round.close();
    EXPECT_EQ(done, "abc");
    std::function<void()> closed = [&] { done += "x"; };
    EXPECT_FALSE(Round::leave(closed));
    round.open();
    std::function<void()> d = [&] { done += "d"; };
    EXPECT_TRUE(Round::leave(d));
  }
  EXPECT_EQ(done, "abcd");
}

// A round opened inside another takes what is left while it is open; the outer one gets the rest.
TEST(RoundTest, AnInnerRoundTakesWhatIsLeftWhileItIsOpen) {
  std::string done;
  Round outer;
  {
    Round inner;
    std::function<void()> a = [&] { done += "a"; };
    EXPECT_TRUE(Round::leave(a));
  }
  EXPECT_EQ(done, "a");
  std::function<void()> b = [&] { done += "b"; };
  EXPECT_TRUE(Round::leave(b));
  EXPECT_EQ(done, "a");
  outer.close();
  EXPECT_EQ(done, "ab");
}

// Work left with an owner takes its place among the rest, and the owner is held until it ran.
TEST(RoundTest, WorkLeftWithAnOwnerRunsInOrderAndHoldsIt) {
  std::string done;
  auto owner = std::make_shared<std::string*>(&done);
  std::weak_ptr<std::string*> watched = owner;
  {
    Round round;
    std::function<void()> a = [&] { done += "a"; };
    EXPECT_TRUE(Round::leave(a));
    EXPECT_TRUE(Round::leave([](void* s) { **static_cast<std::string**>(s) += "b"; }, owner));
    std::function<void()> c = [&] { done += watched.expired() ? "c" : "-"; };
    EXPECT_TRUE(Round::leave(c));
    owner.reset();
    EXPECT_FALSE(watched.expired());
  }
  EXPECT_EQ(done, "abc");
  EXPECT_FALSE(Round::leave([](void*) {}, std::make_shared<int>()));
}

}  // namespace
}  // namespace dovek_async
