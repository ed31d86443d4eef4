#include "dovek-chat/app/composer/external_editor_host.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_home.h"

namespace dovek_chat::app::composer {

namespace {

namespace eh = dovek_chat::app::composer::external_editor_host;
using Vars = std::map<std::string, std::string, std::less<>>;

dovek_env::Environment env_of(Vars vars) { return dovek_env::Environment(std::move(vars), std::nullopt); }

void write_script(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

TEST(ExternalEditor, ResolvesTheCommand) {
  dovek_testing::TempDir dir;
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
  auto env = env_of({{"EDITOR", editor.string()}, {"TMPDIR", dir.path().string()}, {"PATH", "/usr/bin:/bin"}});
  std::filesystem::path file;
  {
    auto edit = eh::PreparedEdit::create("my draft", env);
    ASSERT_TRUE(edit) << edit.error().message();
    file = edit->path();
    EXPECT_EQ(file.parent_path(), dir.path());
    std::string name = file.filename().string();
    EXPECT_TRUE(name.starts_with("velmora-draft-") && name.ends_with(".md") && name.size() == 14 + 6 + 3) << name;
    ASSERT_TRUE(eh::run_editor(edit->command(), file, env));
    EXPECT_EQ(eh::read_edited_draft(file), "rewritten\n");
    EXPECT_EQ(dovek_testing::read_file(dir.path() / "seen"), "600\nmy draft");
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ExternalEditor, FailuresAndLimits) {
  dovek_testing::TempDir dir;
  auto env = env_of({{"PATH", "/usr/bin:/bin"}});
  auto failing = dir.path() / "fails";
  write_script(failing, "exit 1\n");
  auto r = eh::run_editor(eh::EditorCommand{.program = failing.string(), .args = {}}, dir.path() / "x", env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), failing.string() + " exited with status 1");
  auto killed = dir.path() / "killed";
  write_script(killed, "kill -9 $$\n");
  r = eh::run_editor(eh::EditorCommand{.program = killed.string(), .args = {}}, dir.path() / "x", env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), killed.string() + " exited with a signal");
  r = eh::run_editor(eh::EditorCommand{.program = "no-such-editor-here", .args = {}}, dir.path() / "x", env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not start no-such-editor-here: ")) << r.error().message();

  auto big = dir.path() / "big.md";
  std::ofstream(big, std::ios::binary) << std::string(eh::kMaxDraftBytes, 'a');
  EXPECT_EQ(eh::read_edited_draft(big)->size(), eh::kMaxDraftBytes);
  std::ofstream(big, std::ios::binary | std::ios::app) << "a";
  EXPECT_EQ(eh::read_edited_draft(big).error().message(), "edited draft exceeds the 4 MiB limit");
  std::ofstream(big, std::ios::binary | std::ios::trunc) << "\xc3";
  EXPECT_EQ(eh::read_edited_draft(big).error().message(), "edited draft is not valid UTF-8");
  EXPECT_TRUE(
      eh::read_edited_draft(dir.path() / "gone").error().message().starts_with("could not read the edited draft: "));
  EXPECT_EQ(eh::PreparedEdit::create("x", env_of({{"EDITOR", "vi"}, {"TMPDIR", (dir.path() / "none").string()}}))
                .error()
                .message()
                .rfind("could not create the draft file: ", 0),
            0u);
}

}  // namespace

}  // namespace dovek_chat::app::composer
