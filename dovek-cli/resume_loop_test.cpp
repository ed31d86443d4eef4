/*
 * Checks the hosting decision, the hint's exact text, the colour rules and the lookup that guards
 * printing. The environments are built by hand and the session store is a temporary folder, so
 * results do not hang on the machine's own settings.
 */
#include "dovek-cli/resume_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/paths.h"
#include "env/environment.h"
#include "session-store/index.h"
#include "testing/temp_home.h"

namespace velmora::cmd::chat::resume_loop {
namespace {

// The rows with flags keep the later flags set while clearing the earlier ones, which proves the
// order: all three set gives NoDaemon, and clearing the first gives NoMemory.
TEST(ResumeLoop, HostingDecisionFirstReasonWins) {
  struct Case {
    HostingFlags flags;
    bool folder_ok;
    std::optional<TerminalOnlyReason> want;
  };
  const Case cases[] = {
      {{false, false, false}, true, std::nullopt},
      {{true, true, true}, true, TerminalOnlyReason::NoDaemon},
      {{false, true, true}, true, TerminalOnlyReason::NoMemory},
      {{false, false, true}, true, TerminalOnlyReason::ComputerEval},
      {{false, false, false}, false, TerminalOnlyReason::FolderOutsideDaemonRoots},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto got = decide_hosting(c.flags, [&] {
      asked = true;
      return c.folder_ok;
    });
    EXPECT_EQ(got, c.want);
    // The folder check must run exactly when no flag has already settled the matter.
    EXPECT_EQ(asked, !c.flags.no_daemon && !c.flags.no_memory && !c.flags.computer_eval);
  }
  EXPECT_EQ(reason_text(TerminalOnlyReason::NoDaemon), "--no-daemon");
  EXPECT_EQ(reason_text(TerminalOnlyReason::FolderOutsideDaemonRoots),
            "this folder is outside the Dovek daemon's folders");
}

TEST(ResumeLoop, HintTexts) {
  EXPECT_EQ(resume_hint("0192-abc", false), "\nContinue this session with:\nvelmora --resume 0192-abc\n\n");
  EXPECT_EQ(resume_hint("-abc", false), "\nContinue this session with:\nvelmora --resume=-abc\n\n");
  EXPECT_EQ(resume_hint("a b", false), "\nContinue this session with:\nvelmora --resume 'a b'\n\n");
  // The explicit length of 3 keeps the NUL inside the view; built from the bare literal it would
  // end after "a". Such an id cannot be quoted, so there is no hint.
  EXPECT_EQ(resume_hint(std::string_view("a\0b", 3), false), "");
  EXPECT_EQ(resume_hint("abc", true),
            "\n\x1b[2mContinue this session with:\x1b[0m\n\x1b[2mvelmora --resume abc\x1b[0m\n\n");
}

TEST(ResumeLoop, Colour) {
  using Env = dovek_env::Environment;
  // NO_COLOR is set but empty, and still wins over the forced colour.
  EXPECT_FALSE(stdout_supports_colour(Env({{"NO_COLOR", ""}, {"CLICOLOR_FORCE", "1"}}, std::nullopt)));
  EXPECT_TRUE(stdout_supports_colour(Env({{"CLICOLOR_FORCE", "1"}, {"TERM", "dumb"}}, std::nullopt)));
  // All three cases return before the isatty check, so the outcome is the same whether or not the
  // tests run in a terminal.
  EXPECT_FALSE(stdout_supports_colour(Env({{"CLICOLOR_FORCE", "0"}, {"TERM", "dumb"}}, std::nullopt)));
}

TEST(ResumeLoop, HintOnlyForASessionTheStoreKnows) {
  dovek_testing::TempDir dir;
  auto paths = *dovek_config::paths::Paths::from_root(dir.path());
  std::filesystem::create_directories(paths.sessions_dir());
  const std::string id = "0192a3b4-c5d6-7e8f-9a0b-1c2d3e4f5a6b";
  // The unnamed stream closes at the end of this statement, so the file is complete before any
  // lookup.
  std::ofstream(paths.sessions_dir() / ("rollout-" + id + ".jsonl")) << "{}\n";

  auto printed = [&](std::optional<std::string> last) {
    ::testing::internal::CaptureStdout();
    // The lambda's own id parameter hides the outer id, so the lookup uses whatever
    // print_resume_hint passes on.
    print_resume_hint(
        [&](std::string_view id) { return dovek_session_store::index::resolve_prefix(paths, id).has_value(); }, last,
        false);
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(printed(id), "\nContinue this session with:\nvelmora --resume " + id + "\n\n");
  EXPECT_EQ(printed("ffffffff-0000-0000-0000-000000000000"), "");
  EXPECT_EQ(printed(std::nullopt), "");
}

}  // namespace
}  // namespace velmora::cmd::chat::resume_loop
