/*
 * Checks the permission table from outside: the exact Codex settings of each mode, the names and
 * numbers that stand for a mode, and which thread replies count as having taken the settings. The
 * replies are JSON texts parsed here and given to verify_codex.
 */
#include "harness/permissions.h"

#include <gtest/gtest.h>

namespace dovek_harness {

namespace {

using dovek_harness::Error;
using dovek_harness::permissions::PermissionMode;
namespace permissions = dovek_harness::permissions;
using Json = dovek_formats::json::Value;

// Text that does not parse marks the test as failed and gives a null value, so the remaining cases
// still run.
Json parse(const char* text) {
  auto v = dovek_formats::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Compares the whole dump, so an added, lost or renamed key shows up as well as a changed value.
// The config part is the same for every mode.
TEST(PermissionModes, CodexSettingsOfEachMode) {
  EXPECT_EQ(
      permissions::codex(PermissionMode::Ask).dump(),
      R"({"approvalPolicy":"on-request","approvalsReviewer":"user","config":{"sandbox_workspace_write.network_access":true},"sandbox":"read-only"})");
  EXPECT_EQ(
      permissions::codex(PermissionMode::Auto).dump(),
      R"({"approvalPolicy":"on-request","approvalsReviewer":"auto_review","config":{"sandbox_workspace_write.network_access":true},"sandbox":"workspace-write"})");
  EXPECT_EQ(
      permissions::codex(PermissionMode::FullAccess).dump(),
      R"({"approvalPolicy":"never","approvalsReviewer":"user","config":{"sandbox_workspace_write.network_access":true},"sandbox":"danger-full-access"})");
}

// Name and mode must lead back to each other for all three modes.
TEST(PermissionModes, NamesInData) {
  for (auto [mode, text] : {std::pair{PermissionMode::Ask, "ask"}, std::pair{PermissionMode::Auto, "auto"},
                            std::pair{PermissionMode::FullAccess, "full_access"}}) {
    EXPECT_EQ(permissions::name(mode), text);
    EXPECT_EQ(permissions::from_name(text), mode);
  }
  // Near misses: a hyphen for the underscore, a trailing space and capitals. Names are neither
  // trimmed nor folded.
  for (std::string_view bad : {"", "full-access", "ask ", "FULL_ACCESS"}) EXPECT_FALSE(permissions::from_name(bad));
  // A cast can produce a mode that has no name, which must give empty text rather than read
  // outside the table. The values 0 and 4 lie just beyond the two ends of the range.
  EXPECT_EQ(permissions::name(static_cast<PermissionMode>(0)), "");
  EXPECT_EQ(permissions::from_value(3), PermissionMode::FullAccess);
  EXPECT_FALSE(permissions::from_value(0));
  EXPECT_FALSE(permissions::from_value(4));
}

// In auto mode network access must be reported as true; false and a missing key are both refused.
// Unknown keys such as "x" do no harm. A sandbox given as a string, the form used in the request,
// is refused because a reply holds an object.
TEST(PermissionModes, ACodexThreadMustReportTheModesSettings) {
  const struct {
    PermissionMode mode;
    const char* reply;
    bool applied;
  } cases[] = {
      {PermissionMode::Auto,
       R"({"approvalPolicy":"on-request","approvalsReviewer":"auto_review","sandbox":{"type":"workspaceWrite","networkAccess":false}})",
       false},
      {PermissionMode::Auto,
       R"({"approvalPolicy":"on-request","approvalsReviewer":"auto_review","sandbox":{"type":"workspaceWrite","networkAccess":true}})",
       true},
      {PermissionMode::Auto,
       R"({"approvalPolicy":"on-request","approvalsReviewer":"auto_review","sandbox":{"type":"workspaceWrite"}})",
       false},
      {PermissionMode::Ask, R"({"approvalPolicy":"on-request","sandbox":{"type":"readOnly"}})", false},
      {PermissionMode::Ask,
       R"({"approvalPolicy":"on-request","approvalsReviewer":"user","sandbox":{"type":"readOnly","x":1}})", true},
      {PermissionMode::Ask, R"({"approvalPolicy":"on-request","approvalsReviewer":"user","sandbox":"read-only"})",
       false},
      {PermissionMode::FullAccess, R"({"approvalPolicy":"never","approvalsReviewer":"user","sandbox":"read-only"})",
       false},
      {PermissionMode::FullAccess,
       R"({"approvalPolicy":"never","approvalsReviewer":"user","sandbox":{"type":"dangerFullAccess"}})", true},
      {PermissionMode::FullAccess,
       R"({"approvalPolicy":"on-request","approvalsReviewer":"user","sandbox":{"type":"dangerFullAccess"}})", false},
  };
  for (const auto& c : cases) {
    auto r = permissions::verify_codex(c.mode, parse(c.reply));
    EXPECT_EQ(r.has_value(), c.applied) << c.reply;
    if (!r) {
      EXPECT_EQ(r.error().kind(), Error::Kind::PermissionNotApplied);
    }
  }
}

}  // namespace

}  // namespace dovek_harness
