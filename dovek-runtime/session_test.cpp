#include "dovek-runtime/session.h"

#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-core/session/chat_session.h"
#include "session-store/reader.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"

namespace dovek_runtime::session {
namespace {

using dovek_config::model_options::ReasoningEffort;

class SessionAssemblyTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return dovek_config::paths::Paths::from_root(state_root()).value(); }
  dovek_config::Config config_ = dovek_config::Config::default_config();
};

TEST_F(SessionAssemblyTest, FreshSessionModelAliasesForceTheEffort) {
  struct Case {
    std::optional<std::string> model;
    std::optional<ReasoningEffort> effort;
  };
  const Case cases[] = {
      {"chat-model-fast", ReasoningEffort::None},
      {"chat-model-smart", ReasoningEffort::Low},
      {"chat-model-smart ", std::nullopt},
      {"Chat-Model-Fast", std::nullopt},
      {"other-model", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = fresh_session(paths(), config_, "jwt", "acct", "/work", c.model, SessionPersistence::Ephemeral);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->model, *c.model);
    EXPECT_EQ(s->effort, c.effort) << *c.model;
    EXPECT_EQ(s->account_id, "acct");
    EXPECT_FALSE(s->writer);
  }
}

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
  auto other = resumed_session(paths(), config_, "jwt", "acct", make_loaded("someone-else"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "session belongs to a different account");
  EXPECT_EQ(other.error().person_sentence(), "This session belongs to another account.");

  std::filesystem::create_directories(state_root() / "sessions");
  std::ofstream(state_root() / "sessions" / "s.jsonl") << "";
  for (auto owner : {std::optional<std::string>("acct"), std::optional<std::string>()}) {
    auto mine = resumed_session(paths(), config_, "jwt", "acct", make_loaded(owner));
    ASSERT_TRUE(mine) << mine.error().to_string();
    EXPECT_EQ(mine->account_id, "acct");
    ASSERT_TRUE(mine->writer);
    EXPECT_EQ(mine->writer->path(), state_root() / "sessions" / "s.jsonl");
    EXPECT_EQ(mine->writer->spool_dir(), state_root() / "tool_outputs");
  }
}

}  // namespace
}  // namespace dovek_runtime::session
