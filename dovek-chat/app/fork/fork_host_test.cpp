#include "dovek-chat/app/fork/fork_host.h"

#include <gtest/gtest.h>

namespace dovek_chat::app::fork {
namespace {

TEST(ForkHost, AForkThatCouldNotBeOpenedNamesItsCheckout) {
  EXPECT_EQ(not_opened_line("s-9", "The Dovek server could not open that session.", std::nullopt),
            "Fork s-9 was saved but could not be opened: The Dovek server could not open that session.");
  EXPECT_EQ(not_opened_line("s-9", "gone", std::string("/w/fork")),
            "Fork s-9 was saved but could not be opened: gone. Checkout retained at /w/fork");
}

}  // namespace
}  // namespace dovek_chat::app::fork
