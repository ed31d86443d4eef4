#include "dovek-tui/app/server_dispatch.h"

#include <gtest/gtest.h>

namespace dovek_tui::app::server_dispatch {
namespace {

TEST(ServerDispatch, WhatAnExternalAgentSessionRefuses) {
  using K = slash::SlashCommand::Kind;
  auto slash = [](K k) { return IdleOutcome{idle::Slash{slash::SlashCommand{k}, "/x"}}; };
  const std::pair<IdleOutcome, bool> cases[] = {
      {idle::Shell{"ls", "!ls"}, true},
      {idle::CyclePlanMode{}, true},
      {idle::PlanDecision{0, "plan"}, true},
      {slash(K::Model), true},
      {slash(K::Fork), true},
      {slash(K::Status), false},
      {slash(K::Quit), false},
      {slash(K::Resume), false},
      {idle::Submit{composer::Submission{"hi", {}}}, false},
      {idle::Quit{}, false},
  };
  for (const auto& [action, refused] : cases) EXPECT_EQ(refused_in_external_session(action), refused);
}

}  // namespace
}  // namespace dovek_tui::app::server_dispatch
