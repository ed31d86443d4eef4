/*
 * Pins down the ThreadSettings records that the three builders return, field by field. The first
 * test runs session_settings_from_config over rows of configuration values; the second takes the
 * resume path, with its one error, and then the external agent path. Many enum fields are compared
 * with raw numbers instead of names, so renumbering the protocol's enums fails here even when
 * every name stays the same.
 */
#include "dovek-chat/program/session_settings.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace dovek_chat::program::session_settings {
namespace {

using dovek_config::model_options::ReasoningEffort;
using dovek_config::model_options::Speed;
using dovek_session_store::format::ExternalAgent;
namespace v1 = dovek_protocol::v1;

TEST(SessionSettings, NewSessionFromTheConfiguration) {
  dovek_config::Config config;
  config.default_model = "m";
  struct Row {
    std::string provider;
    Speed tier;
    std::optional<ReasoningEffort> effort;
    bool unattended;
    int32_t speed, effort_number, permission;
  };
  // An unset effort becomes -1 while ReasoningEffort::None becomes 1, so "not chosen" and "none"
  // stay apart. The ollama row asks for Fast yet expects speed 1, the number velmora gets for
  // Standard: the tier is not carried over for that provider. Only the unattended row expects
  // permission 2.
  const Row rows[] = {
      {"velmora", Speed::Standard, std::nullopt, false, 1, -1, 1},
      {"velmora", Speed::Fast, ReasoningEffort::None, true, 2, 1, 2},
      {"velmora", Speed::UltraFast, ReasoningEffort::High, false, 3, 5, 1},
      {"ollama", Speed::Fast, ReasoningEffort::Max, false, 1, 7, 1},
  };
  for (const auto& r : rows) {
    // One config object serves all rows, so each row has to set all three fields or it would
    // inherit the previous row's values.
    config.default_model_provider = r.provider;
    config.service_tier = r.tier;
    config.reasoning_effort = r.effort;
    auto s = session_settings_from_config(config, r.unattended);
    EXPECT_EQ(s.provider, r.provider);
    EXPECT_EQ(s.model, "m");
    EXPECT_EQ(s.speed, v1::Speed{r.speed}) << r.provider;
    EXPECT_EQ(s.effort, v1::Effort{r.effort_number}) << r.provider;
    EXPECT_EQ(s.permission_mode, v1::PermissionMode{r.permission});
    EXPECT_EQ(s.mode, v1::SessionMode::Default);
    EXPECT_EQ(s.backend, v1::Backend::Velmora);
    EXPECT_TRUE(s.execution_policy.empty());
    EXPECT_TRUE(s.permission_modes.empty());
  }
}

TEST(SessionSettings, ResumedAndExternalSessions) {
  auto planned = session_settings_for_resume(Speed::Fast, ReasoningEffort::Low, {"velmora", "saved", true, {}}, false);
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->mode, v1::SessionMode::Plan);
  EXPECT_EQ(planned->model, "saved");
  EXPECT_EQ(planned->speed, v1::Speed::Fast);
  EXPECT_EQ(planned->effort, v1::Effort::Low);

  // A saved "external" session without a native agent cannot be mapped to a backend, so the resume
  // is refused.
  auto missing = session_settings_for_resume(Speed::Fast, std::nullopt, {"external", "x", false, {}}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Missing native session identity");

  // With the agent known, the saved provider "external" is replaced by the agent's own name, and
  // backend and policy follow from the agent.
  auto claude = session_settings_for_resume(Speed::Fast, ReasoningEffort::Low,
                                            {"external", "opus", false, ExternalAgent::Claude}, true);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->provider, "claude");
  EXPECT_EQ(claude->backend, v1::Backend::ClaudeCode);
  EXPECT_EQ(claude->execution_policy, "Claude native permissions; foreground tools only");

  struct Row {
    ExternalAgent agent;
    const char* name;
    int32_t backend;
    const char* policy;
  };
  const Row rows[] = {
      {ExternalAgent::Codex, "codex", 2, "Codex workspace-write sandbox; asks before escalation"},
      {ExternalAgent::Pi, "pi", 3, "Pi native tools; no built-in sandbox or approval gate"},
      {ExternalAgent::Claude, "claude", 4, "Claude native permissions; foreground tools only"},
  };
  for (const auto& r : rows) {
    auto s = external_session_settings(r.agent, "model-x");
    EXPECT_EQ(s.provider, r.name);
    EXPECT_EQ(s.model, "model-x");
    EXPECT_EQ(s.backend, v1::Backend{r.backend});
    EXPECT_EQ(s.execution_policy, r.policy);
    // Exactly one entry is expected here, where a session from the configuration leaves the list
    // empty.
    EXPECT_EQ(s.permission_modes, std::vector<v1::PermissionMode>{v1::PermissionMode{9}});
    EXPECT_EQ(s.mode, v1::SessionMode::Default);
    EXPECT_EQ(s.permission_mode, v1::PermissionMode::Ask);
    EXPECT_EQ(s.speed, v1::Speed::Standard);
    EXPECT_EQ(s.effort, v1::Effort{-1});
  }
}

}  // namespace
}  // namespace dovek_chat::program::session_settings
