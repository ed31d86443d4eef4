#include "dovek-app-server/saved.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_app_server::saved {
namespace {

// Watchers wait for a turn to begin writing the transcript and for it to end.
TEST(SavedBindingTest, WatchersSeeATurnBeginAndEndWriting) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  auto binding = std::make_shared<const Binding>("s1", "/tmp/s1.jsonl", "/tmp");
  EXPECT_FALSE(binding->value());
  auto wait_for = [&](bool writing) {
    return dovek_async::spawn(runtime.executor(), binding->wait_until([writing](const std::optional<Bound>& v) {
      return v.has_value() == writing;
    }));
  };
  auto begun = wait_for(true);
  binding->set(Bound{.size = 512, .unmeasured = false});
  begun.wait();
  EXPECT_EQ(binding->value(), (Bound{.size = 512, .unmeasured = false}));
  auto ended = wait_for(false);
  // It cannot be over while the turn writes, however far it got.
  EXPECT_FALSE(ended.is_finished());
  binding->set(std::nullopt);
  ended.wait();
  EXPECT_FALSE(binding->value());
}

}  // namespace
}  // namespace dovek_app_server::saved
