/*
 * Pins how the arguments of megaplan and megareview are read, how megareview's become a launch
 * request, and what Plan mode lets through. The cases are tables of JSON text with the expected
 * outcome, and error texts are compared in full, so a change of wording or column breaks them.
 * Reading is tested apart from the scope rules: the later tests start from arguments that read
 * well. The last test runs both Plan-mode rules over the same inputs to show where they part.
 */
#include "dovek-tools/service/megareview/args.h"

#include <gtest/gtest.h>

#include "dovek-tools/service/megaplan/args.h"
#include "formats/record_testing.h"

namespace dovek_tools::megareview {
namespace {

using dovek_formats::record_testing::read_error;
using dovek_formats::record_testing::read_ok;
using megaplan::MegaplanArgs;
using megaplan::MegaplanRepoArg;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
dovek_formats::json::Value value(std::string_view text) { return *dovek_formats::json::parse(text); }

TEST(MegaplanArgs, Reads) {
  EXPECT_EQ(read_ok<MegaplanArgs>("{}"), MegaplanArgs{});
  // A null request or repos equals an absent one, and the unknown key "verbose" is ignored.
  EXPECT_EQ(read_ok<MegaplanArgs>(R"({"request":null,"repos":null,"verbose":true})"), MegaplanArgs{});
  // A variant may also come as an object with the name as its key and null as its value.
  EXPECT_EQ(read_ok<MegaplanArgs>(R"({"action":{"stop":null}})").action, RunAction::Stop);
  // One list mixes the object and the array form of a repo. The request keeps its blanks, as
  // trimming is left to the tool.
  auto a = read_ok<MegaplanArgs>(R"({"repos":[{"name":"n","spec":"o/r"},[["u"],"m","s"]],"request":" x "})");
  EXPECT_EQ(a.request, " x ");
  EXPECT_EQ(a.repos, (std::vector<MegaplanRepoArg>{{{}, "n", "o/r"}, {{"u"}, "m", "s"}}));
  // The column is where the reader gave up. A null action fails at its first letter, column 11; a
  // null untracked is read through to its last, column 49; a repo without spec fails at its
  // closing brace, column 22.
  struct Case {
    std::string error, want;
  } cases[] = {
      {read_error<MegaplanArgs>(R"({"action":null})"), "expected value at line 1 column 11"},
      {read_error<MegaplanArgs>(R"({"action":"START"})"),
       "unknown variant `START`, expected one of `start`, `status`, `stop` at line 1 column 17"},
      {read_error<MegaplanArgs>(R"({"repos":[{"name":"n"}]})"), "missing field `spec` at line 1 column 22"},
      {read_error<MegaplanArgs>(R"({"repos":[{"name":"n","spec":"s","untracked":null}]})"),
       "invalid type: null, expected a sequence at line 1 column 49"},
      {read_error<MegaplanArgs>(R"({"repos":[[[],"n"]]})"),
       "invalid length 2, expected struct MegaplanRepoArg with 3 elements at line 1 column 18"},
      {read_error<MegaplanArgs>("true"),
       "invalid type: boolean `true`, expected struct MegaplanArgs at line 1 column 4"},
      {read_error<MegareviewArgs>(R"({"scope":"Commit"})"),
       "unknown variant `Commit`, expected one of `base_branch`, `uncommitted`, `commit`, `custom` at line 1 column "
       "17"},
      {read_error<MegareviewArgs>(R"({"action":null})"), "expected value at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want);
}

TEST(Megareview, LaunchRequest) {
  using S = ReviewScope;
  struct Case {
    std::string_view args;
    // Holds the scope when the launch request should succeed, or the exact error text when it
    // should not.
    std::variant<S, std::string> want;
  } cases[] = {
      {R"({"scope":"base_branch","base_branch":"  main "})", S{S::BaseBranch{"main"}}},
      {R"({"scope":"uncommitted","base_branch":"   ","commit":null})", S{S::Uncommitted{}}},
      {R"({"scope":"uncommitted","instructions":"x"})", "megareview uncommitted scope accepts no scope fields"},
      {R"({"scope":"commit","commit":"abc","instructions":"look"})", "megareview commit scope has incompatible fields"},
      {R"({"scope":"commit"})", "megareview commit scope requires commit"},
      {R"({"scope":"custom","instructions":" "})", "megareview instructions scope requires instructions"},
      {R"({"scope":"custom","instructions":"read it\n"})", S{S::Custom{"read it"}}},
      {R"({"scope":null})", "megareview start requires scope"},
      {R"({})", "megareview start requires scope"},
  };
  for (const auto& c : cases) {
    auto r = MegareviewTool::launch_request(read_ok<MegareviewArgs>(c.args));
    if (std::holds_alternative<S>(c.want)) {
      // ASSERT rather than EXPECT, since the next line reads the value, which exists only on
      // success. The error is streamed only when the assertion fails, so it exists by then.
      ASSERT_TRUE(r) << c.args << ": " << r.error();
      EXPECT_EQ(r->scope, std::get<S>(c.want));
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), std::get<std::string>(c.want));
    }
  }
  auto r =
      MegareviewTool::launch_request(read_ok<MegareviewArgs>(R"({"scope":"uncommitted","untracked":["b","a","b"]})"));
  // Neither sorted nor freed of duplicates on the way into the request.
  EXPECT_EQ(r->untracked, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_FALSE(validate_control(read_ok<MegareviewArgs>(R"({"action":"stop","commit":"x"})")));
  EXPECT_TRUE(validate_control(read_ok<MegareviewArgs>(R"({"action":"stop","commit":"  "})")));
}

TEST(CloudRuns, PlanModeRules) {
  struct Case {
    std::string_view args;
    // The expected answers in Plan mode. They part in three rows: the scope "weekly" and the null
    // untracked stop only megareview, which reads the full record, and the object form of stop is
    // refused only by cloud_task, which wants a string.
    bool cloud_task, megareview;
  } cases[] = {
      {R"({})", false, false},
      {R"({"action":"status"})", true, true},
      {R"({"action":"stop","verbose":1})", true, true},
      {R"({"action":"stop","scope":"weekly"})", true, false},
      {R"({"action":{"stop":null}})", false, true},
      {R"({"action":"start"})", false, false},
      {R"({"action":"stop","untracked":null})", true, false},
      {R"(["status"])", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(megaplan::cloud_task_allowed_in_mode(true, value(c.args)), c.cloud_task) << c.args;
    EXPECT_EQ(allowed_in_mode(true, value(c.args)), c.megareview) << c.args;
    // Outside Plan mode the arguments are not looked at, so even the array ["status"] passes both
    // rules.
    EXPECT_TRUE(megaplan::cloud_task_allowed_in_mode(false, value(c.args)));
    EXPECT_TRUE(allowed_in_mode(false, value(c.args)));
  }
}

}  // namespace
}  // namespace dovek_tools::megareview
