/*
 * Checks how sessions are assembled: the model and effort they end up with, the writer and owner
 * they carry, and the context collected for a project. The tests work in a temporary state root
 * with default configuration, and look at the fields of the finished session instead of running a
 * turn. The last one follows a session through context collection and compares the exact text that
 * results.
 */
#include "dovek-runtime/session.h"

#include <cstdlib>

#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/conversation_context.h"
#include "env/environment.h"
#include "prompts/system_prompt.h"
#include "session-store/reader.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"

namespace dovek_runtime::session {
namespace {

using dovek_config::model_options::ReasoningEffort;

class SessionAssemblyTest : public dovek_testing::TempHomeTest {
 protected:
  // value() throws if the state root is refused, which ends the test there.
  dovek_config::paths::Paths paths() const { return dovek_config::paths::Paths::from_root(state_root()).value(); }
  dovek_config::Config config_ = dovek_config::Config::default_config();
};

TEST_F(SessionAssemblyTest, FreshSessionModelAliasesForceTheEffort) {
  // A missing effort means that none is expected to be set; configured is the default model that
  // the session starts from.
  struct Case {
    std::optional<std::string> model;
    std::optional<ReasoningEffort> effort;
    std::string configured{dovek_config::kDefaultModel};
  };
  // Aliases match exactly: a trailing space or other capitals make an ordinary model name with no
  // forced effort. The last row shows that an alias that is merely configured, and not asked for,
  // forces nothing either.
  const Case cases[] = {
      {"chat-model-fast", ReasoningEffort::None},
      {"chat-model-smart", ReasoningEffort::Low},
      {"chat-model-smart ", std::nullopt},
      {"Chat-Model-Fast", std::nullopt},
      {"other-model", std::nullopt},
      // Naming the configured model still applies it.
      {"chat-model-fast", ReasoningEffort::None, "chat-model-fast"},
      {std::nullopt, std::nullopt, "chat-model-smart"},
  };
  for (const auto& c : cases) {
    auto config = config_;
    config.default_model = c.configured;
    auto s = fresh_session(paths(), config, "jwt", "acct", "/work", c.model, SessionPersistence::Ephemeral);
    ASSERT_TRUE(s) << s.error().to_string();
    // With no model asked for, the configured one is expected to stay.
    const std::string name = c.model.value_or(c.configured);
    EXPECT_EQ(s->model, name);
    EXPECT_EQ(s->effort, c.effort) << name;
    EXPECT_EQ(s->account_id, "acct");
    EXPECT_FALSE(s->writer);
  }
}

// Both sessions are given "acct", but only the one saved for the account may have it in the
// writer's pending metadata. The second also asks for another model, to show that the writer is
// created after the switch.
TEST_F(SessionAssemblyTest, SavedSessionsGetAWriterBoundOnlyWhenAsked) {
  auto saved = fresh_session(paths(), config_, "jwt", "acct", "/work", std::nullopt, SessionPersistence::Saved);
  ASSERT_TRUE(saved && saved->writer);
  EXPECT_FALSE(saved->writer->pending_meta()->owner_account_id);
  EXPECT_EQ(saved->writer->pending_meta()->model, saved->model);
  auto bound =
      fresh_session(paths(), config_, "jwt", "acct", "/work", "chat-model-fast", SessionPersistence::SavedForAccount);
  ASSERT_TRUE(bound && bound->writer);
  EXPECT_EQ(bound->writer->pending_meta()->owner_account_id, "acct");
  EXPECT_EQ(bound->writer->pending_meta()->model, "chat-model-fast");
  EXPECT_EQ(bound->writer->spool_dir(), state_root() / "tool_outputs");
}

TEST_F(SessionAssemblyTest, ResumeChecksTheOwnerFirst) {
  // Builds the loaded session by hand, so that the owner is the only thing that varies.
  auto make_loaded = [&](std::optional<std::string> owner) {
    dovek_session_store::reader::LoadedSession loaded;
    loaded.path = state_root() / "sessions" / "s.jsonl";
    loaded.meta.id = "s";
    loaded.meta.owner_account_id = std::move(owner);
    loaded.meta.model = "m";
    loaded.meta.model_provider = config_.default_model_provider;
    loaded.meta.cwd = "/work";
    return loaded;
  };
  // The transcript does not exist on disk yet, so getting the owner error shows that the check
  // comes before the file is opened.
  auto other = resumed_session(paths(), config_, "jwt", "acct", make_loaded("someone-else"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "session belongs to a different account");
  EXPECT_EQ(other.error().person_sentence(), "This session belongs to another account.");

  std::filesystem::create_directories(state_root() / "sessions");
  // An empty transcript for the writer to open; the metadata comes from make_loaded, not from this
  // file.
  std::ofstream(state_root() / "sessions" / "s.jsonl") << "";
  // The matching owner and no owner at all must both be accepted, and both sessions take the
  // caller's account.
  for (auto owner : {std::optional<std::string>("acct"), std::optional<std::string>()}) {
    auto mine = resumed_session(paths(), config_, "jwt", "acct", make_loaded(owner));
    ASSERT_TRUE(mine) << mine.error().to_string();
    EXPECT_EQ(mine->account_id, "acct");
    ASSERT_TRUE(mine->writer);
    EXPECT_EQ(mine->writer->path(), state_root() / "sessions" / "s.jsonl");
    EXPECT_EQ(mine->writer->spool_dir(), state_root() / "tool_outputs");
  }
}

// Pins the local offset to five hours behind UTC, so that the expected date does not depend on the
// machine's time zone.
class FixedOffset final : public context::Runtime {
 public:
  std::optional<context::UtcOffset> local_offset() const override { return context::UtcOffset{-5, 0, 0}; }
};

// The session's directory is repo/pkg, which splits the instruction files: those of the state
// root, the repository and pkg are collected at once, while the one in pkg/sub is left for the
// nested tracker.
TEST_F(SessionAssemblyTest, AssembledInAProjectWithInstructionsAtSeveralLevels) {
  namespace fs = std::filesystem;
  dovek_testing::TempDir project;
  // Resolved through symbolic links, because the expected texts contain full paths and a temporary
  // directory may be reached through a link.
  fs::path top = fs::canonical(project.path());
  fs::path repo = top / "repo";
  fs::create_directories(repo / "pkg" / "sub");
  // A real repository is needed for the workspace root to be repo while the working directory is
  // repo/pkg. The quotes keep a path with spaces in one argument.
  ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q").c_str()), 0);
  std::ofstream(state_root() / "AGENTS.md") << "Global rule.\n";
  std::ofstream(repo / "AGENTS.md") << "Repo rule.\n";
  // Both files exist in pkg, so the result shows that the override replaces AGENTS.md of the same
  // directory and is not added to it.
  std::ofstream(repo / "pkg" / "AGENTS.override.md") << "Package override.\n";
  std::ofstream(repo / "pkg" / "AGENTS.md") << "Hidden by the override.\n";
  std::ofstream(repo / "pkg" / "sub" / "AGENTS.md") << "Nested, announced later.\n";

  auto s = fresh_session(paths(), config_, "jwt", "acct", (repo / "pkg").string(), std::nullopt,
                         SessionPersistence::Ephemeral);
  ASSERT_TRUE(s);
  // Holds only SHELL, so the shell in the result comes from here and not from the environment of
  // the test run; its path is shortened to zsh.
  dovek_env::Environment env({{"SHELL", "/usr/bin/zsh"}}, std::nullopt);
  FixedOffset offset;
  context::CollectOptions o;
  // The time is 03:00 UTC on 7 March 2026. With the offset of -5 hours it is 22:00 on 6 March, so
  // the context must say 2026-03-06; a date taken in UTC would show the 7th.
  o.environment = {&env, &offset, std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + std::chrono::hours(3),
                   std::optional<std::string>("America/New_York")};
  o.workspace_trusted = true;
  context::collect_for_config_with_cwd(state_root(), config_, repo / "pkg", o).apply(*s);

  const std::string r = repo.string();
  // The order runs from the general to the specific: state root, repository, package. Neither the
  // hidden pkg/AGENTS.md nor the nested file may appear.
  EXPECT_EQ(s->context_blocks,
            "<project_instructions>\n"
            "\n## From: " +
                (state_root() / "AGENTS.md").string() +
                "\n\nGlobal rule.\n\n"
                "\n## From: " +
                r +
                "/AGENTS.md\n\nRepo rule.\n\n"
                "\n## From: " +
                r +
                "/pkg/AGENTS.override.md\n\nPackage override.\n\n"
                "</project_instructions>");
  EXPECT_EQ(s->environment_context,
            "<environment_context>\n"
            "  <cwd>" +
                r +
                "/pkg</cwd>\n"
                "  <workspace_root>" +
                r +
                "</workspace_root>\n"
                "  <is_git_repository>true</is_git_repository>\n"
                "  <shell>zsh</shell>\n"
                "  <current_date>2026-03-06</current_date>\n"
                "  <timezone>America/New_York</timezone>\n"
                "</environment_context>");
  // Touching a path below pkg/sub makes the tracker announce that directory's file by path,
  // without its text. The instructions already collected are not announced again, and file.cpp
  // itself need not exist.
  EXPECT_EQ(context::nested_tracker_of(*s)->observe_paths({repo / "pkg" / "sub" / "file.cpp"}),
            "<project_instruction_reminder>\nBefore continuing work in the scopes reached by the preceding filesystem "
            "tool call, read and follow these instruction files using `read_file`:\n- " +
                r + "/pkg/sub/AGENTS.md\n</project_instruction_reminder>");
  // Only the start is compared, so text that follows the presentation section can change without
  // breaking this test.
  EXPECT_TRUE(
      dovek_prompts::composed_system_prompt("Base prompt.", /*graphical=*/false, /*plan_mode=*/false)
          .starts_with("Base prompt.\n\n# Response presentation\n\nThe user reads your responses in a terminal.\n"));
}

}  // namespace
}  // namespace dovek_runtime::session
