/*
 * Runs next_tip on real files under a temporary state root and judges it by the tip returned, the
 * exact text left in startup-tip.json and the events logged. Each log capture is created before
 * the call it observes. The cases go from stored contents, good and bad, to a lock that is held, a
 * lock that cannot be opened and a state file that is not a regular file.
 */
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "config/paths.h"
#include "dovek-chat/program/startup_tips.h"
#include "fs/lock.h"
#include "log/log.h"
#include "testing/temp_home.h"

namespace dovek_chat::program::startup_tips {
namespace {

class StartupTipsTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  std::string state() const { return dovek_testing::read_file(state_root() / "startup-tip.json"); }
  // The stream is a temporary, so the text is flushed and the file closed when the statement ends,
  // before next_tip reads it.
  void write_state(const std::string& text) { std::ofstream(state_root() / "startup-tip.json") << text; }
};

TEST_F(StartupTipsTest, RotationFromTheStoredCursor) {
  struct Case {
    const char* before;  // nullptr: no file
    size_t tip;
    const char* after;
    const char* warning;  // nullptr: none
  };
  // An unknown key is accepted but lost in the rewrite. A quoted number, an empty file, a repeated
  // cursor and a missing cursor are all malformed: the count restarts at 0, so the first tip is
  // shown and 1 is stored.
  const Case cases[] = {
      {nullptr, 0, R"({"cursor":1})", nullptr},
      {R"({"cursor":7})", 1, R"({"cursor":8})", nullptr},
      {R"({"cursor":3,"extra":true})", 3, R"({"cursor":4})", nullptr},
      {R"({"cursor":"3"})", 0, R"({"cursor":1})", "startup tip state is malformed; resetting it"},
      {"", 0, R"({"cursor":1})", "startup tip state is malformed; resetting it"},
      {R"({"cursor":1,"cursor":2})", 0, R"({"cursor":1})", "startup tip state is malformed; resetting it"},
      {R"({"other":1})", 0, R"({"cursor":1})", "startup tip state is malformed; resetting it"},
  };
  for (const auto& c : cases) {
    // The previous row leaves a state file behind, and a row with nullptr must not find one.
    std::filesystem::remove(state_root() / "startup-tip.json");
    if (c.before) write_state(c.before);
    // Created inside the loop so that a row sees only its own events.
    dovek_log::Capture capture;
    EXPECT_EQ(next_tip(paths()), kTips[c.tip]) << (c.before ? c.before : "none");
    EXPECT_EQ(state(), c.after);
    auto events = capture.events();
    if (c.warning) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, c.warning);
      EXPECT_EQ(events[0].level, dovek_log::Level::Warn);
      EXPECT_EQ(events[0].target, "velmora::startup_tips");
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// A state file far larger than its counter is read whole and judged by what it holds.
TEST_F(StartupTipsTest, ALargeStateFileIsReadWhole) {
  // The padding is 204800 bytes, well under the 64 MiB limit in next_tip. Only the cursor is
  // written back, so the file shrinks to a few bytes.
  write_state(R"({"cursor":7,"pad":")" + std::string(200 * 1024, 'x') + R"("})");
  dovek_log::Capture capture;
  EXPECT_EQ(next_tip(paths()), kTips[1]);
  EXPECT_EQ(state(), R"({"cursor":8})");
  EXPECT_TRUE(capture.events().empty());
  // The same amount of text that is not JSON is reset for its content, not its size. The one event
  // counted below comes from this call, as the first call logged none.
  write_state(std::string(200 * 1024, 'x'));
  EXPECT_EQ(next_tip(paths()), kTips[0]);
  EXPECT_EQ(state(), R"({"cursor":1})");
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "startup tip state is malformed; resetting it");
}

TEST_F(StartupTipsTest, HeldLockShowsFirstTipAndKeepsTheState) {
  write_state(R"({"cursor":2})");
  // Must stay in scope until next_tip has returned, since the lock is released with it.
  auto held = dovek_fs::lock::lock_exclusive(state_root() / "startup-tip.lock");
  ASSERT_TRUE(held.has_value());
  dovek_log::Capture capture;
  EXPECT_EQ(next_tip(paths()), kTips[0]);
  // A start without the lock must not advance the cursor, or it could overwrite the holder's
  // update.
  EXPECT_EQ(state(), R"({"cursor":2})");
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, dovek_log::Level::Debug);
}

TEST_F(StartupTipsTest, UnusableStateRootGivesFirstTip) {
  // Opening a folder as the lock file fails outright, which takes the error branch with its
  // warning, not the quieter branch for a lock held elsewhere.
  std::filesystem::create_directories(state_root() / "startup-tip.lock");  // a folder where the lock file goes
  dovek_log::Capture capture;
  EXPECT_EQ(next_tip(paths()), kTips[0]);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "could not open startup tip lock");
  // A FIFO in place of the state file is not read (it would block).
  std::filesystem::remove(state_root() / "startup-tip.lock");
  // The folder at the lock's path had to be removed first; otherwise the call would return at the
  // lock and not reach the FIFO.
  ASSERT_EQ(::mkfifo((state_root() / "startup-tip.json").c_str(), 0600), 0);
  EXPECT_EQ(next_tip(paths()), kTips[0]);
}

}  // namespace
}  // namespace dovek_chat::program::startup_tips
