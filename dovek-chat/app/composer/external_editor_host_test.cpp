/*
 * Runs the editor round trip against real files and small shell scripts that stand in for editors.
 * The tests go from choosing the command, through a script that rewrites the draft, to the
 * failures of each step. The last one calls finish in a forked child and learns the result from
 * its exit status.
 */
#include "dovek-chat/app/composer/external_editor_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "dovek-tui/custom_terminal/terminal_testing.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::composer {

namespace {

namespace eh = dovek_chat::app::composer::external_editor_host;
using Vars = std::map<std::string, std::string, std::less<>>;

// The variables are given in full by each test, so a VISUAL or EDITOR set on the machine does not
// decide the result.
dovek_env::Environment env_of(Vars vars) { return dovek_env::Environment(std::move(vars), std::nullopt); }

void write_script(const std::filesystem::path& p, const std::string& body) {
  // The unnamed stream closes at the end of this statement. That matters because Linux refuses to
  // execute a file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

TEST(ExternalEditor, ResolvesTheCommand) {
  dovek_testing::TempDir dir;
  // This script is never run; it only has to be executable for the PATH search to find it in the
  // second folder of its case.
  write_script(dir.path() / "vi", "exit 0\n");
  struct Case {
    Vars vars;
    std::string want;  // "program|arg|arg" or the error text
  } cases[] = {
      {{{"VISUAL", "nvim -u NONE"}, {"EDITOR", "nano"}}, "nvim|-u|NONE"},
      {{{"VISUAL", "'my editor' --wait"}}, "my editor|--wait"},
      {{{"VISUAL", "   "}, {"EDITOR", "hx"}}, "hx"},
      {{{"EDITOR", "'open"}}, "EDITOR contains an unmatched quote"},
      {{{"VISUAL", "\xff"}}, "VISUAL is not valid UTF-8"},
      {{{"PATH", "/nonexistent:" + dir.path().string()}}, "vi"},
      {{{"PATH", "/nonexistent"}}, "no editor found; set VISUAL or EDITOR"},
  };
  for (const auto& c : cases) {
    auto r = eh::resolve_editor_command(env_of(c.vars));
    std::string got;
    if (!r) got = r.error().message();
    else {
      got = r->program;
      // Joining with a bar shows where the words were split: "my editor|--wait" is one argument,
      // not two.
      for (const auto& a : r->args) got += "|" + a;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ExternalEditor, ScriptRewritesThePrivateDraft) {
  dovek_testing::TempDir dir;
  auto editor = dir.path() / "edit.sh";
  // Records the draft's mode and text, then rewrites it.
  write_script(editor,
               "stat -c %a \"$1\" > \"$(dirname \"$0\")/seen\"\ncat \"$1\" >> \"$(dirname \"$0\")/seen\"\n"
               "printf 'rewritten\\n' > \"$1\"\n");
  // PATH is needed by the script itself, which calls stat, dirname and cat.
  auto env = env_of({{"EDITOR", editor.string()}, {"TMPDIR", dir.path().string()}, {"PATH", "/usr/bin:/bin"}});
  std::filesystem::path file;
  {
    auto edit = eh::PreparedEdit::create("my draft", env);
    ASSERT_TRUE(edit) << edit.error().message();
    file = edit->path();
    EXPECT_EQ(file.parent_path(), dir.path());
    std::string name = file.filename().string();
    // 14 characters of prefix, 6 random ones and 3 for ".md" make 23.
    EXPECT_TRUE(name.starts_with("velmora-draft-") && name.ends_with(".md") && name.size() == 14 + 6 + 3) << name;
    ASSERT_TRUE(eh::run_editor(edit->command(), file, env));
    EXPECT_EQ(eh::read_edited_draft(file), "rewritten\n");
    EXPECT_EQ(dovek_testing::read_file(dir.path() / "seen"), "600\nmy draft");
  }
  // The block above has ended, and the destructor of edit removed the file with it.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ExternalEditor, FailuresAndLimits) {
  dovek_testing::TempDir dir;
  auto env = env_of({{"PATH", "/usr/bin:/bin"}});
  auto failing = dir.path() / "fails";
  write_script(failing, "exit 1\n");
  // The file "x" does not exist, which is no matter here: the scripts ignore their argument.
  auto r = eh::run_editor(eh::EditorCommand{.program = failing.string(), .args = {}}, dir.path() / "x", env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), failing.string() + " exited with status 1");
  auto killed = dir.path() / "killed";
  // The shell kills itself, so there is a signal to report and no exit code.
  write_script(killed, "kill -9 $$\n");
  r = eh::run_editor(eh::EditorCommand{.program = killed.string(), .args = {}}, dir.path() / "x", env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), killed.string() + " exited with a signal");
  r = eh::run_editor(eh::EditorCommand{.program = "no-such-editor-here", .args = {}}, dir.path() / "x", env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not start no-such-editor-here: ")) << r.error().message();

  auto big = dir.path() / "big.md";
  // Exactly at the limit is still accepted; the single byte appended afterwards tips it over.
  std::ofstream(big, std::ios::binary) << std::string(eh::kMaxDraftBytes, 'a');
  EXPECT_EQ(eh::read_edited_draft(big)->size(), eh::kMaxDraftBytes);
  std::ofstream(big, std::ios::binary | std::ios::app) << "a";
  EXPECT_EQ(eh::read_edited_draft(big).error().message(), "edited draft exceeds the 4 MiB limit");
  // This byte opens a two-byte UTF-8 character whose second byte never comes.
  std::ofstream(big, std::ios::binary | std::ios::trunc) << "\xc3";
  EXPECT_EQ(eh::read_edited_draft(big).error().message(), "edited draft is not valid UTF-8");
  EXPECT_TRUE(
      eh::read_edited_draft(dir.path() / "gone").error().message().starts_with("could not read the edited draft: "));
  // EDITOR is set so that choosing the command succeeds and the missing folder is what fails.
  // rfind with position 0 can match only at the start, so 0 means the message begins with this
  // text.
  EXPECT_EQ(eh::PreparedEdit::create("x", env_of({{"EDITOR", "vi"}, {"TMPDIR", (dir.path() / "none").string()}}))
                .error()
                .message()
                .rfind("could not create the draft file: ", 0),
            0u);
}

// The terminal taken back from the editor must be the interface's again: when its modes cannot
// be switched back on, the edit ends with that error and the edited text is dropped. Run in a
// child whose input is no terminal, so that the test's own terminal is never switched.
TEST(ExternalEditor, ATerminalThatCannotBeTakenBackEndsTheEdit) {
  dovek_testing::TempDir dir;
  dovek_tui::custom_terminal::terminal_testing::Capture capture;
  capture.break_output();
  auto terminal = dovek_tui::custom_terminal::terminal::Terminal::fixed(
      capture.out, dovek_tui::custom_terminal::terminal::Size{.width = 80, .height = 24});
  terminal.set_error_output(capture.err);
  auto edit = eh::PreparedEdit::create("edited", env_of({{"EDITOR", "true"}, {"TMPDIR", dir.path().string()}}));
  ASSERT_TRUE(edit) << edit.error().message();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child answers by exit status: 0 when finish gave the outer error, 1 when it did not, 2
  // when the input could not be replaced. _exit skips destructors, so the draft file is left for
  // the parent's edit to remove.
  if (child == 0) {
    const int none = ::open("/dev/null", O_RDONLY);
    if (none < 0 || ::dup2(none, STDIN_FILENO) < 0) ::_exit(2);
    // The empty braces stand for an editor that ran well, so the draft is read and only taking the
    // terminal back can give the outer error.
    auto done = eh::finish(terminal, *edit, {});
    ::_exit(done.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

}  // namespace dovek_chat::app::composer
