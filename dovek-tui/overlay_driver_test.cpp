// The dialogs and overlays in a real terminal: the overlay driver runs in a tmux pane of 60 x 16,
// keys go in with send-keys, screens come out with capture-pane and are compared with golden
// files, and the answer the dialog gave is read from the file the driver writes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "dovek-tui/tmux_testing.h"
#include "env/environment.h"
#include "process/child.h"
#include "testing/golden.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_tui {
namespace {

namespace fs = std::filesystem;

using testing_tmux::find_tmux;

// One tmux server of its own, with one pane of 60 x 16 running the driver on one scene.
class Pane {
 public:
  // The server name joins the test's name and the process id, so neither two panes of one run nor
  // two runs at once meet on the same server. The driver gets the scene and the answer path as its
  // two arguments, and the size is fixed because the golden screens depend on it.
  Pane(fs::path tmux, const std::string& test, const std::string& scene)
      : answer_(dir_.path() / "answer"),
        tmux_(std::move(tmux), "velmora-overlay-" + test + "-" + std::to_string(::getpid()), dir_.path()) {
    tmux_.start(std::string(OVERLAY_DRIVER) + " " + scene + " " + answer_.string(), 60, 16);
  }

  std::string screen(bool escapes = true) { return tmux_.screen(escapes); }
  // Waits until the screen holds `text`; a loaded machine gets a minute.
  bool wait_for(std::string_view text) { return tmux_.wait_for(text); }
  // The answer the driver wrote when the dialog ended; empty after a minute without one.
  std::string answer() {
    // A file that does not yet end in a newline counts as unfinished, so the poll goes on and a
    // half-written line is not taken for the answer.
    std::string s;
    const bool written = dovek_testing::wait_until(
        [&] {
          s = dovek_testing::read_file(answer_);
          return !s.empty() && s.back() == '\n';
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    return written ? s : std::string();
  }
  // Key names as send-keys takes them, one call each so that a lone Escape stays one.
  void keys(std::vector<std::string> names) {
    // The pause lets the driver handle one key before the next arrives. Without it an Escape and
    // the key after it could be read together as one Alt combination.
    for (auto& n : names) {
      tmux_.key(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
  }
  // Returns without a pause, unlike keys(), so callers wait for the screen to show the effect
  // before they go on.
  void type(const std::string& text) { tmux_.keys(text); }

 private:
  // Declared first because answer_ and tmux_ are built from its path. Destruction runs the other
  // way, so the tmux object goes before the directory it was given.
  dovek_testing::TempDir dir_;
  fs::path answer_;
  testing_tmux::Tmux tmux_;
};

// Declares `tmux` in the caller's scope and returns from the function it stands in, so it belongs
// directly in a test body. In a helper it would only leave the helper.
#define NEED_TMUX()        \
  auto tmux = find_tmux(); \
  if (!tmux) GTEST_SKIP() << "tmux is not installed"

std::string golden(std::string_view name) { return "dovek-tui/testdata/overlay_" + std::string(name) + ".txt"; }

struct Case {
  std::string scene;
  std::vector<std::string> keys;
  std::string answer;
};

// Runs each case in a fresh pane, as a dialog is over once it has answered. The counter gives each
// pane its own name: "approval" becomes approval0, approval1 and so on. A failed ASSERT leaves
// this function only, so the later cases are skipped but the calling test carries on.
void run_cases(const fs::path& tmux, const std::string& test, std::string_view ready, const std::vector<Case>& cases) {
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene + " case " + std::to_string(n));
    Pane pane(tmux, test + std::to_string(n++), c.scene);
    // Keys go in only once the dialog is on screen; sent earlier they could reach the pane before
    // the driver reads them.
    ASSERT_TRUE(pane.wait_for(ready)) << pane.screen(false);
    pane.keys(c.keys);
    EXPECT_EQ(pane.answer(), c.answer) << pane.screen(false);
  }
}

TEST(OverlayDriver, ApprovalScreensAndAnswers) {
  NEED_TMUX();
  for (std::string scene : {"approval-command", "approval-origin"}) {
    Pane pane(*tmux, "approval-screen-" + scene, scene);
    ASSERT_TRUE(pane.wait_for("Press enter to confirm")) << pane.screen(false);
    // The golden holds the escapes too, so a change of colour fails as well as a change of text.
    // Failure messages use the plain screen to stay readable.
    EXPECT_TRUE(dovek_testing::matches_golden(golden(scene), pane.screen()));
  }
  run_cases(*tmux, "approval", "Press enter to confirm",
            {{"approval-command", {"Enter"}, "Accept\n"},
             {"approval-command", {"Down", "Enter"}, "Decline\n"},
             {"approval-command", {"Escape"}, "Decline\n"},
             {"approval-command", {"C-c"}, "Decline cancel-turn\n"},
             {"approval-origin", {"1", "Enter"}, "Accept\n"},
             {"approval-origin", {"2", "Enter"}, "Decline\n"}});
}

TEST(OverlayDriver, QuestionWithOptionsAnswered) {
  NEED_TMUX();
  Pane pane(*tmux, "question", "question");
  ASSERT_TRUE(pane.wait_for("Which language")) << pane.screen(false);
  EXPECT_TRUE(dovek_testing::matches_golden(golden("question"), pane.screen()));
  pane.keys({"Down", "Enter"});
  ASSERT_TRUE(pane.wait_for("Write tests first?")) << pane.screen(false);
  // The digit alone answers here, with no Enter after it.
  pane.keys({"2"});
  EXPECT_EQ(pane.answer(), "lang: [Go]\ntests: [No]\n");
  // In the first case 3 answers the language question at once, so Tab and the typed note belong to
  // the second question, whose first option, Yes, is still selected when Enter submits.
  run_cases(*tmux, "question-notes", "Which language",
            {{"question",
              {"3", "Tab", "m", "y", "Space", "n", "o", "t", "e", "Enter"},
              "lang: [None of the above]\ntests: [Yes] [user_note: my note]\n"},
             {"question", {"Escape"}, "cancel\n"}});
}

TEST(OverlayDriver, PlanAcceptedAndRejected) {
  NEED_TMUX();
  Pane pane(*tmux, "plan", "plan");
  ASSERT_TRUE(pane.wait_for("Implement this plan?")) << pane.screen(false);
  EXPECT_TRUE(dovek_testing::matches_golden(golden("plan"), pane.screen()));
  pane.keys({"Enter"});
  // Decisions count from 0 while the keys count from 1: Enter on the first row gives 0, and key 4
  // below gives 3.
  EXPECT_EQ(pane.answer(), "decision 0\n1. Split the parser.\n2. Add tests.\n");
  run_cases(*tmux, "plan-keys", "Implement this plan?",
            {{"plan", {"4", "Enter"}, "decision 3\n1. Split the parser.\n2. Add tests.\n"},
             {"plan", {"Down", "Enter"}, "decision 1\n1. Split the parser.\n2. Add tests.\n"},
             {"plan", {"Escape"}, "closed\n"}});
}

// Must yield the ids the driver's sessions carry, since answers are compared with it. The
// multiplication spreads the leading eight hex digits, so they can serve as a search prefix: 1
// gives 9e3779b1 and 15 gives 45402168. The tail is the index in decimal.
std::string fixture_id(size_t i) {
  char id[64];
  std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zu", (i * 2654435761u) % 0xffffffffu, i);
  return id;
}

TEST(OverlayDriver, ResumePickerFiltersFiveHundredSessions) {
  NEED_TMUX();
  Pane pane(*tmux, "resume", "resume");
  ASSERT_TRUE(pane.wait_for("1 / 333")) << pane.screen(false);
  pane.type("PARSER 1");
  // Waiting for the count proves the filter has been applied; otherwise Down and Enter could act
  // on the unfiltered 333 rows. Down then picks the second of the six, session 125.
  ASSERT_TRUE(pane.wait_for("1 / 6")) << pane.screen(false);
  EXPECT_TRUE(dovek_testing::matches_golden(golden("resume_filtered"), pane.screen()));
  pane.keys({"Down", "Enter"});
  EXPECT_EQ(pane.answer(), "resume " + fixture_id(125) + "\n");
  // All folders, then an id prefix.
  run_cases(*tmux, "resume-keys", "1 / 333",
            {{"resume", {"Right", fixture_id(15).substr(0, 8), "Enter"}, "resume " + fixture_id(15) + "\n"},
             {"resume", {"Escape"}, "exit\n"}});
}

TEST(OverlayDriver, TrustDialogForAnUntrustedFolder) {
  NEED_TMUX();
  for (std::string scene : {"trust", "trust-once"}) {
    Pane pane(*tmux, "trust-screen-" + scene, scene);
    ASSERT_TRUE(pane.wait_for("Trust this workspace?")) << pane.screen(false);
    EXPECT_TRUE(dovek_testing::matches_golden(golden(scene), pane.screen()));
  }
  Pane unsaved(*tmux, "trust-unsaved", "trust-unsaved");
  ASSERT_TRUE(unsaved.wait_for("Trust this workspace?")) << unsaved.screen(false);
  // Digits only move the selection here: 2 then 1 comes back to the first row, and nothing happens
  // until Enter.
  unsaved.keys({"2", "1", "Enter"});
  ASSERT_TRUE(unsaved.wait_for("Could not save workspace trust: Permission denied")) << unsaved.screen(false);
  EXPECT_TRUE(dovek_testing::matches_golden(golden("trust_unsaved"), unsaved.screen()));
  // The failed save leaves the dialog open, so a second Enter tries again, and this time it
  // succeeds.
  unsaved.keys({"Enter"});
  EXPECT_EQ(unsaved.answer(), "trust saved\n");
  run_cases(*tmux, "trust-keys", "Trust this workspace?",
            {{"trust", {"Enter"}, "trust saved\n"},
             {"trust-once", {"Enter"}, "trust for this run\n"},
             {"trust", {"2", "Enter"}, "exit\n"},
             {"trust", {"Down", "Up", "Enter"}, "trust saved\n"},
             {"trust-once", {"Escape"}, "cancel\n"}});
}

TEST(OverlayDriver, PagerScrolledThroughALongOutput) {
  NEED_TMUX();
  Pane pane(*tmux, "pager", "pager");
  ASSERT_TRUE(pane.wait_for("output line 13 of")) << pane.screen(false);
  pane.keys({"Space", "Space", "j"});
  ASSERT_TRUE(pane.wait_for("output line 28 of")) << pane.screen(false);
  EXPECT_TRUE(dovek_testing::matches_golden(golden("pager_scrolled"), pane.screen()));
  pane.type("/line 99");
  ASSERT_TRUE(pane.wait_for("/line 99  1/11 matches")) << pane.screen(false);
  pane.keys({"Enter", "n", "G"});
  // The end must be reached before q, because the answer reports the position at closing.
  ASSERT_TRUE(pane.wait_for("100%")) << pane.screen(false);
  pane.keys({"q"});
  EXPECT_EQ(pane.answer(), "closed at 987\n");
}

}  // namespace
}  // namespace dovek_tui
