#include "dovek-auth/durable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace dovek_auth::refresh::durable {
namespace {

token::StoredToken token_named(std::string access) {
  token::StoredToken t;
  t.access_token = std::move(access);
  return t;
}

TEST(Completion, AnOutcomeIsTakenOnceAndALaterOneReplacesIt) {
  Completion c;
  EXPECT_TRUE(c.is_pending());
  EXPECT_FALSE(c.take());
  EXPECT_TRUE(c.is_pending());

  c.complete(token_named("first"));
  c.complete(std::unexpected(AuthError::not_logged_in()));
  EXPECT_FALSE(c.is_pending());
  EXPECT_FALSE(c.is_taken());
  auto out = c.take();
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out) << "the later outcome replaces the earlier one";
  EXPECT_TRUE(c.is_taken());
  EXPECT_FALSE(c.take());

  c.complete(token_named("again"));
  EXPECT_FALSE(c.is_taken());
  EXPECT_EQ(c.take().value()->access_token, "again");
}

TEST(Completion, TakersRacingGetTheOutcomeExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    Completion c;
    std::atomic<int> got{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i)
      takers.emplace_back([&] {
        while (!c.is_taken())
          if (c.take()) got.fetch_add(1);
      });
    c.complete(token_named("t"));
    for (auto& t : takers) t.join();
    ASSERT_EQ(got.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace dovek_auth::refresh::durable
