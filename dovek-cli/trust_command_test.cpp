/*
 * Tests saved trust through the command functions, and the start-up decision that depends on it.
 * The TrustTest fixture supplies a temporary home with two real folders, a and b, and catches a
 * command's report in memory while the config goes to disk. RunTrustTest also moves the process
 * into a, because the decision is about the current folder. The start-up tests put a lambda in
 * place of the dialog, so they choose its answer or notice that it was asked.
 */
#include "dovek-cli/trust_command.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-cli/config_edits.h"
#include "fs/entry.h"
#include "testing/temp_home.h"
#include "velmora-program/run_trust.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using dovek_config::trust::TrustLevel;

class TrustTest : public dovek_testing::TempHomeTest {
 protected:
  void SetUp() override {
    // Links in the home's path are resolved first: a client path that goes through a link is
    // refused, and the tests compare paths as text.
    work_ = *dovek_fs::file::real_path(home()) / "work";
    fs::create_directories(work_ / "a");
    fs::create_directories(work_ / "b");
  }
  // Built anew for each call from the state folder, so the commands of a test share nothing but
  // the files on disk.
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  struct Out {
    bool ok;
    std::string out, error;
  };
  Out trust(velmora_program::TrustCommand c) {
    char* buf = nullptr;
    size_t len = 0;
    // The stream sets buf and len when it is flushed or closed, so it has to be closed before the
    // text is copied. The buffer then belongs to the caller, hence the free.
    std::FILE* o = open_memstream(&buf, &len);
    auto r = cmd::trust::run(paths(), c, env(), o);
    std::fclose(o);
    Out out{r.has_value(), std::string(buf, len), r ? "" : r.error().display()};
    std::free(buf);
    return out;
  }
  std::string config_text() const { return dovek_testing::read_file(state_root() / "config.toml"); }
  fs::path work_;
};

// The steps build on each other: each list shows what the adds, changes and removals before it
// left in the config.
TEST_F(TrustTest, AddListRemove) {
  const std::string a = (work_ / "a").string(), b = (work_ / "b").string();
  // Adding the same folder twice reports the same line both times and must still leave one entry,
  // which the size check below confirms.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(trust({velmora_program::TrustCommand::Add{work_ / "a"}}).out, "Trusted " + a + "\n");
  auto loaded = dovek_config::Config::load(paths());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->projects.size(), 1u);

  // An untrusted entry from a client, listed after the trusted one whatever the order of saving.
  auto view = cmd::trust::set_trust(paths(), {b, b}, TrustLevel::Untrusted, env());
  ASSERT_TRUE(view) << view.error().display();
  // The source equals the target because the entry was saved for b itself, not for a folder around
  // it.
  EXPECT_EQ(*view, (cmd::trust::TrustView{b, b, TrustLevel::Untrusted, true}));
  EXPECT_EQ(trust({velmora_program::TrustCommand::List{}}).out, a + "\ttrusted\n" + b + "\tuntrusted\n");

  EXPECT_EQ(trust({velmora_program::TrustCommand::Remove{work_ / "a"}}).out, "Removed trust for " + a + "\n");
  // Saved again under the lock even when there was nothing to remove.
  std::ofstream(state_root() / "config.toml", std::ios::app) << "# note\n";
  EXPECT_EQ(trust({velmora_program::TrustCommand::Remove{work_ / "a"}}).out, "No saved trust for " + a + "\n");
  // The appended comment is not part of the settings, so its absence proves that the file was
  // written again.
  EXPECT_EQ(config_text().find("# note"), std::string::npos) << config_text();
  EXPECT_EQ(trust({velmora_program::TrustCommand::List{}}).out, b + "\tuntrusted\n");

  // The root folder is refused even on an explicit add. Only part of the message is compared.
  Out root = trust({velmora_program::TrustCommand::Add{"/"}});
  EXPECT_FALSE(root.ok);
  EXPECT_NE(root.error.find("refusing to persist trust for /"), std::string::npos) << root.error;
}

// Each request differs from what is on disk or is too broad, and has to be refused before the
// config lock is touched.
TEST_F(TrustTest, ClientRequestsThatNoLongerMatchTakeNoLock) {
  fs::create_symlink(work_ / "a", work_ / "link");
  fs::create_directories(work_ / "repo" / "sub");
  fs::create_directories(work_ / "repo" / ".git");
  const std::string a = (work_ / "a").string();
  struct Case {
    std::string path, expected, error;
  };
  // The first five paths fail on their form: relative, empty, holding the byte 0xff that UTF-8
  // never uses, passing through a link, and containing "..". The link and a/../a do lead to the
  // expected folder and are refused all the same. The missing folder gives the system's own error
  // instead.
  const Case cases[] = {
      {"work/a", "work/a", "workspace path changed or is not canonical"},
      {"", "", "workspace path changed or is not canonical"},
      {a + "/\xff", a, "workspace path changed or is not canonical"},
      {(work_ / "link").string(), a, "workspace path changed or is not canonical"},
      {a + "/../a", a, "workspace path changed or is not canonical"},
      {(work_ / "gone").string(), (work_ / "gone").string(), "No such file or directory (os error 2)"},
      // The folder now belongs to a repository, whose root is what would be trusted.
      {(work_ / "repo" / "sub").string(), (work_ / "repo" / "sub").string(),
       "workspace trust scope changed or is too broad"},
      {"/", "/", "workspace trust scope changed or is too broad"},
  };
  for (const auto& c : cases) {
    auto r = cmd::trust::set_trust(paths(), {c.path, c.expected}, TrustLevel::Trusted, env());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().display(), c.error) << c.path;
  }
  // Looked at once after the loop, so a lock file left by any of the cases would show here.
  EXPECT_FALSE(fs::exists(state_root() / "config.lock"));
}

TEST_F(TrustTest, ProjectSkillFoldersRunFromTheFolderToItsRepositoryRoot) {
  const fs::path repo = work_ / "repo";
  // No .agents/skills folder is ever created, so the result lists the places to look in, not the
  // folders that exist.
  fs::create_directories(repo / "a" / "b");
  std::ofstream(repo / ".git") << "gitdir: elsewhere\n";  // a worktree's file counts too
  // The nearest folder comes first and the repository root last: b, then a, then repo.
  EXPECT_EQ(velmora_program::run_trust::skill_roots_from(repo / "a" / "b"),
            (std::vector<fs::path>{repo / "a" / "b" / ".agents/skills", repo / "a" / ".agents/skills",
                                   repo / ".agents/skills"}));
  // With no repository around it, the folder gives only its own entry and its parents are not
  // searched.
  EXPECT_EQ(velmora_program::run_trust::skill_roots_from(work_ / "a"),
            (std::vector<fs::path>{work_ / "a" / ".agents/skills"}));
}

// Start-up's decision for the current folder.
class RunTrustTest : public TrustTest {
 protected:
  // The base set-up has to run first, because it creates the folder that becomes the current one.
  void SetUp() override {
    TrustTest::SetUp();
    old_ = fs::current_path();
    fs::current_path(work_ / "a");
  }
  // The current folder belongs to the whole process, so later tests would otherwise start inside
  // this test's temporary home.
  void TearDown() override { fs::current_path(old_); }
  fs::path old_;
};

TEST_F(RunTrustTest, DecisionsByCommandAndSavedTrust) {
  using velmora_program::run_trust::Decision;
  using velmora_program::run_trust::NotNeeded;
  using velmora_program::run_trust::Trusted;
  const std::string a = (work_ / "a").string();
  velmora_program::Commands exec;
  exec.value = velmora_program::ExecArgs{};
  velmora_program::Commands models;
  models.value = velmora_program::Commands::Models{};
  velmora_program::Commands stdio;
  stdio.value = velmora_program::AppServerArgs{.listen = velmora_program::ListenTransport::Stdio};
  velmora_program::Commands unix_server;
  unix_server.value = velmora_program::AppServerArgs{.listen = velmora_program::ListenTransport::Unix};
  // The two refusals give different advice: only the first offers the flag for a single run.
  const std::string not_trusted =
      "workspace is not trusted: " + a + "\nrun `velmora trust add` or pass `--trust-workspace` for this run";
  const std::string untrusted =
      "workspace is explicitly untrusted: " + a + "\nrun `velmora trust add` to change its trust state";
  // A null command means the interactive chat. The type held by want selects the check: a Decision
  // expects success, a string expects an error with exactly that text.
  struct Case {
    const char* name;
    const velmora_program::Commands* command;
    bool flag;
    bool tty;
    std::optional<TrustLevel> saved;
    std::variant<Decision, std::string> want;
  };
  // exec gives the same refusal for an unsaved folder and an untrusted one, while chat names the
  // explicit distrust. The flag wins even over a saved Untrusted. Piped chat has both the flag and
  // saved trust and still fails, so the terminal check does not depend on trust.
  const Case cases[] = {
      {"exec unsaved", &exec, false, false, std::nullopt, not_trusted},
      {"exec untrusted", &exec, false, false, TrustLevel::Untrusted, not_trusted},
      {"exec flag", &exec, true, false, std::nullopt, Decision{Trusted{a}}},
      {"exec saved", &exec, false, false, TrustLevel::Trusted, Decision{Trusted{a}}},
      {"stdio server", &stdio, false, false, std::nullopt, not_trusted},
      {"unix server", &unix_server, false, false, std::nullopt, Decision{NotNeeded{}}},
      {"models", &models, false, false, std::nullopt, Decision{NotNeeded{}}},
      {"chat piped", nullptr, true, false, TrustLevel::Trusted,
       "stdout is not a TTY; use 'velmora exec' for non-interactive use"},
      {"chat untrusted", nullptr, false, true, TrustLevel::Untrusted, untrusted},
      {"chat untrusted flag", nullptr, true, true, TrustLevel::Untrusted, Decision{Trusted{a}}},
      {"chat saved", nullptr, false, true, TrustLevel::Trusted, Decision{Trusted{a}}},
  };
  for (const auto& c : cases) {
    dovek_config::Config config;
    // Without a saved level the config stays empty, which is what the unsaved cases need.
    if (c.saved) {
      ASSERT_TRUE(config.persist_trust(work_ / "a", *c.saved));
    }
    bool asked = false;
    // paths can be null because no case here gets to the point of saving; the trust entry exists
    // in this config object only.
    velmora_program::run_trust::TrustInputs in{.paths = nullptr,
                                               .config = &config,
                                               .command = c.command,
                                               .trust_flag = c.flag,
                                               .env = &env(),
                                               .stdout_is_terminal = c.tty,
                                               .ask = [&](auto&&...) -> std::expected<bool, velmora_program::CliError> {
                                                 asked = true;
                                                 return true;
                                               }};
    auto r = velmora_program::run_trust::resolve_workspace_trust(in);
    if (auto* want = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), *want) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, std::get<Decision>(c.want)) << c.name;
    }
    // An unsaved chat on a terminal would ask, so it is left out of the table and covered by the
    // next test.
    EXPECT_FALSE(asked) << c.name;
  }
}

TEST_F(RunTrustTest, TheDialogSavesOrDeclines) {
  dovek_config::Config config;
  auto p = paths();
  // Builds a dialog with a fixed answer. The answer is captured by value because the returned
  // lambda outlives this call.
  auto ask_with = [&](bool accept) {
    return [accept](const dovek_config::trust::TrustTarget&, bool can_persist,
                    const std::function<std::expected<void, velmora_program::CliError>()>& save)
               -> std::expected<bool, velmora_program::CliError> {
      EXPECT_TRUE(can_persist);
      // Saving is the dialog's own job and happens only on acceptance; a failed save is returned
      // as the dialog's error.
      if (accept)
        if (auto ok = save(); !ok) return std::unexpected(ok.error());
      return accept;
    };
  };
  // No command, no flag, a terminal and an empty config: together these lead to the dialog.
  velmora_program::run_trust::TrustInputs in{.paths = &p,
                                             .config = &config,
                                             .command = nullptr,
                                             .trust_flag = false,
                                             .env = &env(),
                                             .stdout_is_terminal = true,
                                             .ask = ask_with(false)};
  auto no = velmora_program::run_trust::resolve_workspace_trust(in);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().display(), "workspace was not trusted");
  // Declining must not leave a saved decision behind, not even an untrusted one.
  EXPECT_FALSE(fs::exists(state_root() / "config.toml"));

  // Only the answer changes; the other inputs are those of the declined attempt.
  in.ask = ask_with(true);
  auto yes = velmora_program::run_trust::resolve_workspace_trust(in);
  ASSERT_TRUE(yes) << yes.error().display();
  // Read back from disk, since the config in memory would not prove that the save reached the
  // file.
  auto saved = dovek_config::Config::load(p);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->projects.count((work_ / "a").string()), 1u);
}

// A missing target is an error, while a given one comes back unchanged; /w need not exist for
// that.
TEST(RequireTrustTarget, ARunWithoutATargetStops) {
  EXPECT_EQ(velmora_program::run_trust::require_trust_target(std::nullopt).error().display(),
            "workspace trust target is unavailable");
  EXPECT_EQ(velmora_program::run_trust::require_trust_target("/w"), "/w");
}

}  // namespace
}  // namespace velmora
