/*
 * Pins the texts of three Error variants: a full transport queue shows one sentence and carries no
 * source, while state and canvas hand-off failures put what failed before the detail they were
 * given.
 */
#include "dovek-app-server/error.h"

#include <gtest/gtest.h>

namespace dovek_app_server::error {
namespace {

TEST(ServerErrorTest, WrappersShowTheWrappedText) {
  Error transport = Error::Transport{transport::TransportError::Kind::QueueFull};
  EXPECT_EQ(transport.to_string(), "app-server output queue exhausted");
  EXPECT_FALSE(transport.source().has_value());
  Error state = Error::State{state::StateError::Serialize{"year out of range"}};
  EXPECT_EQ(state.to_string(), "failed to serialize app-server state: year out of range");
  EXPECT_EQ(Error(Error::CanvasHandoff{"disk full"}).to_string(), "Canvas update handoff failed: disk full");
}

}  // namespace
}  // namespace dovek_app_server::error
