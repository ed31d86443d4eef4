/*
 * Checks how reports are assembled, rendered and colored, using small checks made by hand. Two
 * helpers supply checks and an issue with fixed contents, so the expected text can be written out
 * in full. Times are passed in as Unix seconds, which keeps the output the same on each run.
 */
#include "dovek-cli/doctor/report.h"

#include <gtest/gtest.h>

#include "env/environment.h"

namespace velmora::cmd::doctor {
namespace {

// The fixed summary "s", detail "seen: x" and duration 7 are the values that the expected lines
// below contain.
Check check(std::string id, std::string category, Status status, std::vector<Issue> issues = {}) {
  Check c;
  c.id = std::move(id);
  c.category = std::move(category);
  c.status = status;
  c.summary = "s";
  c.details = {"seen: x"};
  c.issues = std::move(issues);
  c.duration_ms = 7;
  return c;
}

// The expected value is left empty on purpose: the text form must drop its line, while the JSON
// form must write null. The field's own text starts with "field: ", so it prints as "field: field:
// x".
Issue full_issue() {
  return Issue{.severity = Status::Fail,
               .cause = "broken",
               .measured = "m",
               .expected = std::nullopt,
               .remedy = "fix",
               .fields = {"field: x"}};
}

TEST(DoctorReport, AssembleOrdersByIdTakesLaterDuplicateAndGreatestStatus) {
  // The ids arrive out of order and velmora.b comes twice, first Ok and then Fail. Two entries
  // remain, velmora.a comes first, and the later Fail is kept. The half second is printed as ".5"
  // without trailing zeros.
  auto r = assemble({check("velmora.b", "git", Status::Ok), check("velmora.a", "system", Status::Warning),
                     check("velmora.b", "git", Status::Fail)},
                    dovek_formats::Timestamp::from_unix(0, 500'000'000));
  ASSERT_EQ(r.checks.size(), 2u);
  EXPECT_EQ(r.checks.begin()->first, "velmora.a");
  EXPECT_EQ(r.checks.at("velmora.b").status, Status::Fail);
  EXPECT_EQ(r.overall_status, Status::Fail);
  EXPECT_EQ(r.generated_at, "1970-01-01T00:00:00.5Z");
  EXPECT_EQ(assemble({}, dovek_formats::Timestamp::from_unix(0)).overall_status, Status::Ok);
}

TEST(DoctorReport, TextLayoutCountsAndModes) {
  std::vector<Check> checks;
  // Ten passing checks, one failure and one warning give the 12, 1 and 1 of the headline.
  for (int i = 0; i < 10; ++i) checks.push_back(check("velmora.t" + std::to_string(i), "tools", Status::Ok));
  checks.push_back(check("velmora.config", "config", Status::Fail, {full_issue()}));
  // This category is not in the printed order. The check is there to show that it is counted but
  // gets no line.
  checks.push_back(check("velmora.computer", "computer", Status::Warning));
  auto r = assemble(checks, dovek_formats::Timestamp::from_unix(0));
  std::string full = render_text(r, {});
  // The config section comes before tools although its check was added later, because the category
  // list decides the order. The prefix ends at the tools heading, so the ten lines below it are
  // not compared here.
  EXPECT_TRUE(
      full.starts_with("Velmora Doctor: fail (12 checks, 1 failed, 1 warnings)\n"
                       "Generated: 1970-01-01T00:00:00Z    velmora 0.1.116\n"
                       "\nconfig\n"
                       "  [fail] velmora.config - s (7 ms)\n"
                       "      seen: x\n"
                       "      issue: broken\n"
                       "        measured: m\n"
                       "        remedy: fix\n"
                       "        field: field: x\n"
                       "\ntools\n"))
      << full;
  // The id contains the word too, so its absence means that the check's line is missing as well as
  // the heading.
  EXPECT_EQ(full.find("computer"), std::string::npos) << "categories outside the order get no heading";
  EXPECT_EQ(full.find('\x1b'), std::string::npos);

  std::string summary = render_text(r, {.summary = true, .color = false, .ascii = true});
  // Upper-case labels come from the ascii option, the shorter issue from the summary option. The
  // remedy must follow the cause directly.
  EXPECT_NE(summary.find("  [FAIL] velmora.config - s (7 ms)\n      issue: broken\n      remedy: fix\n"),
            std::string::npos)
      << summary;
  EXPECT_EQ(summary.find("seen: x"), std::string::npos);
  EXPECT_EQ(summary.find("measured"), std::string::npos);
  EXPECT_NE(summary.find("[OK]"), std::string::npos);

  std::string colored = render_text(r, {.summary = false, .color = true, .ascii = false});
  // The reset code must stand before the closing bracket, so the color ends with the label.
  EXPECT_NE(colored.find("  [\x1b[31mfail\x1b[0m] velmora.config"), std::string::npos);
}

TEST(DoctorReport, JsonDocument) {
  auto r = assemble({check("velmora.config", "config", Status::Fail, {full_issue()})},
                    dovek_formats::Timestamp::from_unix(0));
  // The whole document is compared, which fixes the key order, the indentation, null for absent
  // values and the lack of a final line feed.
  EXPECT_EQ(render_json(r), R"({
  "schemaVersion": 1,
  "generatedAt": "1970-01-01T00:00:00Z",
  "overallStatus": "fail",
  "velmoraVersion": "0.1.116",
  "checks": {
    "velmora.config": {
      "id": "velmora.config",
      "category": "config",
      "status": "fail",
      "summary": "s",
      "details": [
        "seen: x"
      ],
      "issues": [
        {
          "severity": "fail",
          "cause": "broken",
          "measured": "m",
          "expected": null,
          "remedy": "fix",
          "fields": [
            "field: x"
          ]
        }
      ],
      "remediation": null,
      "durationMs": 7
    }
  }
})");
}

TEST(DoctorReport, ColorFollowsTheUsualVariables) {
  // Rows pair the variables and the terminal flag with the expected answer. The one with two
  // variables shows that forcing beats NO_COLOR, and TERM=dumb is given without COLORTERM or
  // TERM_PROGRAM, either of which would allow color.
  struct Case {
    std::vector<std::string> env;
    bool tty;
    bool color;
  } cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{"NO_COLOR=1"}, true, false},
      {{"FORCE_COLOR=1"}, false, true},
      {{"CLICOLOR_FORCE=1", "NO_COLOR=1"}, false, true},
      {{"CLICOLOR=0"}, true, false},
      {{"TERM=dumb"}, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stdout_supports_color(dovek_env::Environment::from_entries(c.env), c.tty), c.color)
        << (c.env.empty() ? "" : c.env[0]);
}

}  // namespace
}  // namespace velmora::cmd::doctor
