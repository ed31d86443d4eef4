/*
 * Checks that the marked session's draft comes back once, and that an App hands back the text and
 * paused queue it was given.
 */
#include "dovek-chat/app/composer/session_draft.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"

namespace dovek_chat::app::composer::session_draft {
namespace {

// The text goes into the composer as it is and into the queue behind a prefix, so the two parts
// can be told apart.
Draft draft(std::string text, bool paused) {
  Draft d;
  d.composer.set_buffer(text);
  d.queue.push_back(turn::queue::queued::Prompt{dovek_tui::composer::Submission{"queued " + text, {}}});
  d.queue.paused = paused;
  return d;
}

TEST(DraftsTest, TheMarkedSessionsDraftComesBackOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> leaves;  // left, next (each with a draft of `left`)
    std::optional<std::string> want;                          // the draft's text taken
  };
  const Case cases[] = {
      {"nothing left", {}, std::nullopt},
      {"left and not back", {{"a", "b"}}, std::nullopt},
      {"there and back", {{"a", "b"}, {"b", "a"}}, "a"},
      {"kept anew", {{"a", "b"}, {"b", "c"}, {"c", "b"}}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drafts drafts;
    // Each draft's text is the name of the session left, so the text taken tells whose draft it
    // was. In the last case a, b and c all hold drafts, and the mark, moved to b, c and b again,
    // picks b's.
    for (const auto& [left, next] : c.leaves) drafts.leave(left, next, draft(left, false));
    auto got = drafts.take_selected();
    EXPECT_EQ(got ? std::optional(got->composer.buffer()) : std::nullopt, c.want);
    EXPECT_FALSE(drafts.take_selected());
  }
}

TEST(DraftsTest, AnAppTakesItsDraftWithThePausedQueue) {
  dovek_async::Runtime rt{1, 1};
  auto [tx, rx] = event::channel();
  App app(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
  app.restore_draft(draft("half typed", /*paused=*/true));
  EXPECT_EQ(app.input_area().composer().buffer(), "half typed");
  EXPECT_EQ(app.hints().shown(), 4);
  ASSERT_EQ(app.input_area().queue().size(), 1u);
  EXPECT_TRUE(app.input_area().queue().paused);
  auto out = app.take_draft();
  EXPECT_EQ(out.composer.buffer(), "half typed");
  EXPECT_TRUE(out.queue.paused);
  // Taking the draft must leave the App empty and its queue unpaused, or the old input would be
  // there twice.
  EXPECT_TRUE(app.input_area().composer().buffer().empty());
  EXPECT_TRUE(app.input_area().queue().empty());
  EXPECT_FALSE(app.input_area().queue().paused);
}

}  // namespace
}  // namespace dovek_chat::app::composer::session_draft
