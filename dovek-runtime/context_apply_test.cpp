/*
 * Applies two sets of context blocks to one session and checks that texts are replaced each time
 * while the nested tracker stays the first one.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/conversation_context.h"

namespace dovek_runtime::context {
namespace {

TEST(ApplyBlocks, ReplacesTextsAndKeepsTheFirstTracker) {
  auto session = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "token").value();
  dovek_project_instructions::WorkspaceContext ws{"/w", "/w", false};
  RuntimeContextBlocks first{
      "instructions", dovek_project_instructions::nested::NestedProjectInstructions(ws, {}, true), "environment"};
  // apply consumes the blocks, so they must be moved in and not used again.
  std::move(first).apply(session);
  EXPECT_EQ(session.context_blocks, "instructions");
  EXPECT_EQ(session.environment_context, "environment");
  auto* tracker = nested_tracker_of(session);
  ASSERT_NE(tracker, nullptr);
  EXPECT_TRUE(tracker->enabled());

  // This tracker is built disabled, so enabled() staying true below shows that it was dropped. The
  // empty texts clear the earlier ones.
  RuntimeContextBlocks second{
      std::nullopt, dovek_project_instructions::nested::NestedProjectInstructions(ws, {}, false), std::nullopt};
  std::move(second).apply(session);
  EXPECT_FALSE(session.context_blocks);
  EXPECT_FALSE(session.environment_context);
  EXPECT_EQ(nested_tracker_of(session), tracker);
  EXPECT_TRUE(tracker->enabled());
}

}  // namespace
}  // namespace dovek_runtime::context
