#include "dovek-chat/app/composer/popups.h"

#include <gtest/gtest.h>

#include "dovek-tui/mention/trigger.h"
#include "text/utf8.h"

namespace dovek_chat::app::composer::popups {
namespace {

using dovek_tui::custom_terminal::input::Key;
using dovek_tui::custom_terminal::input::KeyCode;

TEST(Popups, WindowFollowsTheSelection) {
  struct Case {
    size_t selected, offset, n, want;
  } cases[] = {
      {9, 0, 12, 1},   // the 10th of 12 shows rows 2 to 10
      {11, 1, 12, 3},  // wrapped to the 12th: rows 4 to 12
      {0, 3, 12, 0},   // above the window
      {2, 5, 4, 0},    // fewer rows than the window
      {0, 4, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_offset(c.selected, c.offset, c.n), c.want) << c.selected << "/" << c.n;
}

TEST(Popups, TokenReplacementAddsOneBlankOnlyWhenNeeded) {
  struct Case {
    std::string text;
    size_t start, end;
    std::string want;
  } cases[] = {
      {"say /sk now", 4, 7, "say /skill now"},
      {"say /sk", 4, 7, "say /skill "},
      {"say /sk,", 4, 7, "say /skill ,"},
      // White space beyond the blank, tab and line feed counts too (the composer holds no other
      // control character).
      {"say /sk\u3000now", 4, 7, "say /skill\u3000now"},
      {"say /sk\u2028now", 4, 7, "say /skill\u2028now"},
  };
  for (const auto& c : cases) {
    dovek_tui::composer::Composer composer;
    composer.set_buffer(c.text);
    replace_slash_token(composer, c.start, c.end, "/skill");
    EXPECT_EQ(composer.buffer(), c.want);
  }
}

TEST(Popups, MentionKeysWaitForTheWalkAndEscStaysDismissed) {
  dovek_tui::composer::Composer composer;
  composer.set_buffer("see @ma");
  Popups p;
  int walks = 0;
  p.start_search = [&] { ++walks; };
  p.sync(composer, {});
  ASSERT_TRUE(p.mention_popup);
  EXPECT_EQ(walks, 1);
  // Before the entries arrive Enter does nothing.
  EXPECT_EQ(p.key(composer, Key{.code = KeyCode::Enter}, {}).kind, KeyResult::Kind::Continue);
  EXPECT_TRUE(p.mention_popup);
  EXPECT_EQ(composer.buffer(), "see @ma");
  p.mention_entries({{"src/main.cpp", false}, {"docs", true}});
  EXPECT_EQ(p.key(composer, Key{.code = KeyCode::Esc}, {}).kind, KeyResult::Kind::Continue);
  EXPECT_FALSE(p.mention_popup);
  composer.set_buffer("see @mai");
  p.sync(composer, {});
  EXPECT_FALSE(p.mention_popup) << "dismissed while the same token is edited";
  composer.set_buffer("see @");
  p.sync(composer, {});
  ASSERT_TRUE(p.mention_popup);
  p.mention_entries({{"src/main.cpp", false}});
  composer.set_buffer("see @main");
  p.sync(composer, {});
  EXPECT_EQ(p.key(composer, Key{.code = KeyCode::Tab}, {}).kind, KeyResult::Kind::Continue);
  EXPECT_EQ(composer.buffer(), "see @src/main.cpp ");
  EXPECT_FALSE(p.mention_popup);
}

TEST(Popups, SlashEnterRunsAtTheStartAndTabCompletes) {
  dovek_tui::composer::Composer composer;
  composer.set_buffer("/qui");
  Popups p;
  p.sync(composer, {});
  ASSERT_TRUE(p.slash_popup);
  auto r = p.key(composer, Key{.code = KeyCode::Enter}, {});
  ASSERT_EQ(r.kind, KeyResult::Kind::Slash);
  EXPECT_EQ(r.command->kind, dovek_tui::slash::SlashCommand::Kind::Quit);
  EXPECT_EQ(composer.buffer(), "");
  composer.set_buffer("/qui");
  p.sync(composer, {});
  EXPECT_EQ(p.key(composer, Key{.code = KeyCode::Tab}, {}).kind, KeyResult::Kind::Continue);
  EXPECT_EQ(composer.buffer(), "/quit ");
  // A built-in alone does not open the popup inside a text.
  composer.set_buffer("say /qu");
  p.sync(composer, {});
  EXPECT_FALSE(p.slash_popup);
}

// Tab completes in both popups whatever modifiers come with it (a terminal that reports them sends
// Ctrl+Tab or Alt+Tab as Tab with those bits; Shift+Tab is the back-tab key, not Tab).
TEST(Popups, TabWithAnyModifiersCompletesInBothPopups) {
  namespace mods = dovek_tui::custom_terminal::input::mods;
  for (uint8_t m : {uint8_t{0}, mods::kCtrl, mods::kAlt, uint8_t(mods::kCtrl | mods::kAlt), mods::kSuper}) {
    SCOPED_TRACE(int(m));
    dovek_tui::composer::Composer composer;
    Popups p;
    composer.set_buffer("/qui");
    p.sync(composer, {});
    ASSERT_TRUE(p.slash_popup);
    EXPECT_EQ(p.key(composer, Key{.code = KeyCode::Tab, .modifiers = m}, {}).kind, KeyResult::Kind::Continue);
    EXPECT_EQ(composer.buffer(), "/quit ");

    composer.set_buffer("see @mai");
    p.sync(composer, {});
    ASSERT_TRUE(p.mention_popup);
    p.mention_entries({{"src/main.cpp", false}});
    EXPECT_EQ(p.key(composer, Key{.code = KeyCode::Tab, .modifiers = m}, {}).kind, KeyResult::Kind::Continue);
    EXPECT_EQ(composer.buffer(), "see @src/main.cpp ");
    EXPECT_FALSE(p.mention_popup);
  }
}

// A key typed inside a word while both popups are closed is left unsynced only where a sync
// would change nothing: every draft, cursor, dismissal and typed character agrees with a sync.
TEST(Popups, TypingThatSkipsTheSyncChangesNothingASyncWould) {
  const std::string drafts[] = {"hello", "/mo", "a /sk", "see @ma", "x@y", "@", "/", "word\u3000more", "a\tb /x@y"};
  const char32_t typed[] = {U'x', U'\u00e9', U'/', U'@', U' '};
  int skipped = 0;
  for (const auto& draft : drafts) {
    for (size_t at = 0; at <= draft.size(); ++at) {
      if (!dovek_text::is_char_boundary(draft, at)) continue;
      for (int dismiss = 0; dismiss < 2; ++dismiss) {
        for (char32_t ch : typed) {
          dovek_tui::composer::Composer composer;
          composer.set_buffer(draft);
          composer.set_cursor(at);
          Popups p;
          p.sync(composer, {});
          if (dismiss) {
            // As Esc leaves them.
            if (p.slash_popup) {
              p.slash_popup.reset();
              p.slash_popup_dismissed = true;
            }
            if (p.mention_popup) {
              p.mention_popup.reset();
              p.mention_dismissed_at =
                  dovek_tui::mention::trigger::current_mention_token(composer.buffer(), composer.cursor())->start;
            }
          }
          const size_t before = composer.cursor(), size_before = composer.buffer().size();
          (void)composer.handle_key(Key{.code = KeyCode::Char, .ch = ch});
          if (!p.unchanged_by_typing(composer, before, size_before)) continue;
          ++skipped;
          const bool dismissed = p.slash_popup_dismissed;
          const auto dismissed_at = p.mention_dismissed_at;
          p.sync(composer, {});
          const std::string where = draft + " at " + std::to_string(at) + " typed " + std::to_string(ch);
          EXPECT_FALSE(p.slash_popup) << where;
          EXPECT_FALSE(p.mention_popup) << where;
          EXPECT_EQ(p.slash_popup_dismissed, dismissed) << where;
          EXPECT_EQ(p.mention_dismissed_at, dismissed_at) << where;
        }
      }
    }
  }
  EXPECT_GT(skipped, 20);
}

}  // namespace
}  // namespace dovek_chat::app::composer::popups
