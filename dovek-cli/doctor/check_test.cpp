#include "dovek-cli/doctor/check.h"

#include <gtest/gtest.h>

#include "velmora-program/update_run.h"

namespace velmora::cmd::doctor {
namespace {

TEST(DoctorCheck, JsonForm) {
  Check c = make_check("velmora.mcp", "mcp", Status::Fail, "bad", {"a: 1"},
                       {Issue{.severity = Status::Fail,
                              .cause = "broken",
                              .measured = "3",
                              .expected = std::nullopt,
                              .remedy = "fix it",
                              .fields = {"x"}}},
                       std::nullopt, std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(c.duration_ms, 0u) << "a start in the future counts as no time";
  EXPECT_EQ(
      to_json(c),
      R"({"id":"velmora.mcp","category":"mcp","status":"fail","summary":"bad","details":["a: 1"],"issues":[{"severity":"fail",)"
      R"("cause":"broken","measured":"3","expected":null,"remedy":"fix it","fields":["x"]}],"remediation":null,)"
      R"("durationMs":0})");
}

TEST(DoctorCheck, DurationInWholeMilliseconds) {
  auto started = std::chrono::steady_clock::now() - std::chrono::microseconds(2500);
  auto c = make_check("i", "c", Status::Ok, "s", {}, {}, std::nullopt, started);
  EXPECT_GE(c.duration_ms, 2u);
  EXPECT_LT(c.duration_ms, 1000u);
}

TEST(DoctorCheck, SkippedChecksRedactTheReason) {
  auto checks = skipped_for_config_error("bad value sk-ant-api03-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA in config",
                                         std::chrono::steady_clock::now());
  ASSERT_EQ(checks.size(), 6u);
  EXPECT_EQ(checks[0].id, "velmora.computer");
  EXPECT_EQ(checks[5].summary, "model checks skipped because config.toml did not load");
  for (const auto& c : checks) {
    EXPECT_EQ(c.status, Status::Warning);
    ASSERT_EQ(c.details.size(), 1u);
    EXPECT_TRUE(c.details[0].starts_with("skip_reason: bad value ")) << c.details[0];
    EXPECT_EQ(c.details[0].find("AAAAAAAAAAAAAAAA"), std::string::npos) << c.details[0];
    ASSERT_EQ(c.issues.size(), 1u);
    EXPECT_EQ(c.issues[0].cause, "check skipped");
    EXPECT_EQ("skip_reason: " + *c.issues[0].measured, c.details[0]);
    EXPECT_EQ(c.issues[0].remedy, "fix config.toml and rerun `velmora doctor`");
    EXPECT_FALSE(c.remediation);
  }
}

TEST(UpdateCheck, UpToDateUnlessTheFeedIsNewer) {
  auto same = velmora_program::update_run::up_to_date_unless_newer("0.1.116", " 0.1.116\n");
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->message, "Velmora is up to date (0.1.116)");
  EXPECT_EQ((*same)->latest_version, "0.1.116");
  EXPECT_EQ((*same)->kind, velmora_program::update_run::OutcomeKind::UpToDate);
  auto older = velmora_program::update_run::up_to_date_unless_newer("0.1.116", "0.1.100");
  ASSERT_TRUE(older && *older);
  auto newer = velmora_program::update_run::up_to_date_unless_newer("0.1.116", "0.2.0");
  ASSERT_TRUE(newer);
  EXPECT_FALSE(*newer);
  EXPECT_FALSE(velmora_program::update_run::up_to_date_unless_newer("0.1.116", "latest"));
}

}  // namespace
}  // namespace velmora::cmd::doctor
