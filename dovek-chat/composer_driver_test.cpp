// The composer in a real terminal: the composer driver runs in a tmux pane of 100 x 24; keys and
// bracketed pastes go in with send-keys and paste-buffer, screens come out with capture-pane.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "dovek-tui/tmux_testing.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_chat {
namespace {

namespace fs = std::filesystem;
using dovek_tui::testing_tmux::Tmux;

// Gives each test its own temporary directory with a two-file workspace and a history path. Tests
// call `start` for a driver in a tmux pane, and may do so twice to see what outlives a run.
class ComposerDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_path_ = dovek_tui::testing_tmux::find_tmux();
    // A skip in `SetUp` also skips the test body, so `start` can rely on `tmux_path_` being set.
    if (!tmux_path_) GTEST_SKIP() << "tmux is not installed";
    workspace_ = dir_.path() / "ws";
    fs::create_directories(workspace_ / "src");
    fs::create_directories(workspace_ / "docs");
    std::ofstream(workspace_ / "src" / "main.cpp") << "int main() {}\n";
    std::ofstream(workspace_ / "docs" / "readme.md") << "# readme\n";
    // `state` is not created here, so the driver has to cope with a missing directory.
    history_ = dir_.path() / "state" / "history.jsonl";
  }
  // `prefix` goes straight before the command and must end in a space. The tag and process id keep
  // session names apart between tests and parallel runs. Waiting for the first frame keeps keys
  // from being sent before the driver reads them.
  std::unique_ptr<Tmux> start(const std::string& tag, const std::string& prefix = "") {
    auto t =
        std::make_unique<Tmux>(*tmux_path_, "velmora-composer-" + tag + "-" + std::to_string(::getpid()), workspace_);
    t->start(prefix + COMPOSER_DRIVER " " + history_.string(), 100, 24);
    EXPECT_TRUE(t->wait_for("| ready")) << t->screen();
    return t;
  }
  dovek_testing::TempDir dir_;
  std::optional<fs::path> tmux_path_;
  fs::path workspace_, history_;
};

// C-w cuts "three", M-b goes back before "two", and X is typed there. C-e moves away, so the undo
// must restore the cursor as well as the text: the yank then gives "one threetwo ", which holds
// the expected "one three". At the end of the line it would give "one two three".
TEST_F(ComposerDriver, EditingKeysInTheTerminal) {
  auto t = start("keys");
  t->keys("one two three");
  t->key("C-w");
  t->key("M-b");
  t->keys("X");
  t->key("C-e");
  t->key("C-_");  // undo the X
  t->key("C-y");
  ASSERT_TRUE(t->wait_for("→ one three")) << t->screen();
  t->key("M-Enter");
  t->keys("second");
  ASSERT_TRUE(t->wait_for("\n   second")) << t->screen();  // on a row of its own
  t->key("Enter");
  ASSERT_TRUE(t->wait_for("sent: one three")) << t->screen();
  // The length and the "sent:" status are drawn in one frame, so no second wait is needed.
  EXPECT_NE(t->screen().find("len:0 att:0"), std::string::npos) << t->screen();
}

// Ctrl-J, the line feed a terminal sends for it, breaks the line as the shortcut help says; it
// sends nothing. Enter then sends both lines.
TEST_F(ComposerDriver, CtrlJBreaksTheLineAndEnterSendsBothLines) {
  auto t = start("ctrl-j");
  t->keys("one");
  t->key("C-j");
  t->keys("two");
  // Three bytes, the line feed and three more make 7.
  ASSERT_TRUE(t->wait_for("len:7 att:0")) << t->screen();
  const auto screen = t->screen();
  EXPECT_NE(screen.find("\n   two"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("sent:"), std::string::npos) << screen;
  t->key("Enter");
  ASSERT_TRUE(t->wait_for("sent: one")) << t->screen();
  EXPECT_NE(t->screen().find("len:0 att:0"), std::string::npos) << t->screen();
  ASSERT_TRUE(t->wait_for_file(history_, R"({"text":"one\ntwo")")) << dovek_testing::read_file(history_);
}

TEST_F(ComposerDriver, HistoryIsRecalledInTheNextRunFromAPrivateFile) {
  {
    auto t = start("hist1");
    t->keys("first prompt");
    t->key("Enter");
    ASSERT_TRUE(t->wait_for("sent: first prompt")) << t->screen();
    t->keys("second \"quoted\"");
    t->key("Enter");
    ASSERT_TRUE(t->wait_for("sent: second")) << t->screen();
    // Each prompt is appended as it is sent: the file is whole before the driver ends.
    ASSERT_TRUE(t->wait_for_file(history_, "second")) << dovek_testing::read_file(history_);
    t->key("C-d");
  }
  struct stat st {};
  ASSERT_EQ(::stat(history_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file = dovek_testing::read_file(history_);
  // `rfind` from position 0 matches only at the start, so the oldest prompt must come first in the
  // file.
  EXPECT_EQ(file.rfind(R"({"text":"first prompt","ts":)", 0), 0u) << file;
  EXPECT_NE(file.find(R"({"text":"second \"quoted\"","ts":)"), std::string::npos) << file;
  auto t = start("hist2");
  t->key("Up");
  ASSERT_TRUE(t->wait_for("→ second \"quoted\"")) << t->screen();
  t->key("Up");
  ASSERT_TRUE(t->wait_for("→ first prompt")) << t->screen();
  // The first Down returns to the second prompt, the next to the empty draft, where the
  // placeholder shows again.
  t->key("Down");
  t->key("Down");
  ASSERT_TRUE(t->wait_for("Dovek anything")) << t->screen();
}

TEST_F(ComposerDriver, PopupsFilterAsTheUserTypes) {
  auto t = start("popups");
  t->keys("/m");
  ASSERT_TRUE(t->wait_for("/megareview")) << t->screen();
  std::string s = t->screen();
  EXPECT_NE(s.find("/mcp"), std::string::npos) << s;
  EXPECT_EQ(s.find("/diff"), std::string::npos) << s;
  t->keys("e");
  ASSERT_TRUE(t->wait_for("/mcp", /*present=*/false)) << t->screen();
  EXPECT_NE(t->screen().find("/memory"), std::string::npos);
  t->key("Tab");
  // "/memory" has 7 bytes; the completion adds one after it.
  ASSERT_TRUE(t->wait_for("len:8 att:0")) << t->screen();
  EXPECT_NE(t->screen().find("→ /memory"), std::string::npos);
  t->key("C-u");
  // "rdme" is no substring of "readme" but its letters occur there in order, so this checks the
  // fuzzy match.
  t->keys("see @rdme");
  ASSERT_TRUE(t->wait_for("docs/readme.md")) << t->screen();
  EXPECT_EQ(t->screen().find("src/main.cpp"), std::string::npos) << t->screen();
  // Four backspaces remove "rdme" and leave "see @", so the mention stays open for a new filter.
  t->key("BSpace");
  t->key("BSpace");
  t->key("BSpace");
  t->key("BSpace");
  t->keys("main");
  ASSERT_TRUE(t->wait_for("src/main.cpp")) << t->screen();
  t->key("Enter");
  ASSERT_TRUE(t->wait_for("→ see @src/main.cpp")) << t->screen();
  EXPECT_EQ(t->screen().find("File"), std::string::npos) << "the popup closed";
}

TEST_F(ComposerDriver, BracketedPastes) {
  auto png = dir_.path() / "shot.png";
  std::ofstream(png, std::ios::binary) << dovek_testing::png_image(2, 2);
  // Opening a FIFO for reading normally blocks until a writer comes, so a paste that opened this
  // path to look for an image could hang the driver.
  auto fifo = dir_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto t = start("paste");
  // Ten bytes at a time reach exactly 10000, and a single undo must remove them all.
  std::string big;
  while (big.size() < 10000) big += "abcdefghi ";
  t->paste(big);
  ASSERT_TRUE(t->wait_for("len:10000 att:0 | pasted")) << t->screen();
  t->key("C-_");
  ASSERT_TRUE(t->wait_for("len:0 att:0")) << t->screen();
  t->paste(png.string());
  ASSERT_TRUE(t->wait_for("att:1 | pasted")) << t->screen();
  EXPECT_NE(t->screen().find("→ [Image #1]"), std::string::npos) << t->screen();
  // Deleting the placeholder must drop its attachment too.
  t->key("C-u");
  ASSERT_TRUE(t->wait_for("len:0 att:0")) << t->screen();
  t->paste(fifo.string());
  ASSERT_TRUE(t->wait_for("att:0 | pasted")) << t->screen();
  EXPECT_NE(t->screen().find("→ " + fifo.string()), std::string::npos) << t->screen();
}

TEST_F(ComposerDriver, EditorScriptRewritesTheDraft) {
  auto editor = dir_.path() / "editor.sh";
  std::ofstream(editor) << "#!/bin/sh\nprintf 'from the editor' > \"$1\"\n";
  fs::permissions(editor, fs::perms::owner_all);
  auto failing = dir_.path() / "failing.sh";
  std::ofstream(failing) << "#!/bin/sh\nexit 1\n";
  fs::permissions(failing, fs::perms::owner_all);
  {
    // VISUAL is unset so that a value from the developer's environment cannot take the place of
    // EDITOR. TMPDIR puts the draft file in the test's directory, where the loop below looks for
    // leftovers.
    auto t = start("editor", "env -u VISUAL EDITOR=" + editor.string() + " TMPDIR=" + dir_.path().string() + " ");
    t->keys("my draft");
    t->key("C-o");
    ASSERT_TRUE(t->wait_for("→ from the editor")) << t->screen();
    EXPECT_NE(t->screen().find("| edited"), std::string::npos);
    t->key("C-_");
    ASSERT_TRUE(t->wait_for("→ my draft")) << t->screen();
  }
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("velmora-draft-")) << e.path();
  auto t = start("editor-fails", "env -u VISUAL EDITOR=" + failing.string() + " ");
  // The failing editor exits with 1, so the draft must stay as typed.
  t->keys("kept");
  t->key("C-o");
  ASSERT_TRUE(t->wait_for("External editor: " + failing.string() + " exited with status 1.")) << t->screen();
  EXPECT_NE(t->screen().find("→ kept"), std::string::npos);
}

}  // namespace
}  // namespace dovek_chat
