/*
 * Runs JSON through parse and then open, and compares the outcome with the pull request to show,
 * or none.
 */
#include "dovek-tui/app/pull_request.h"

#include <gtest/gtest.h>

namespace {

namespace pr = dovek_tui::app::status_line_host::pull_request;

TEST(PullRequest, OpenTable) {
  // The 30 bytes before the query text and its 2,100 make 2,130, over the limit of 2,048, so only
  // the number is shown.
  const std::string long_url = "https://github.com/o/r/pull/7?" + std::string(2100, 'q');
  struct Case {
    std::string json;
    std::optional<pr::PullRequest::Shown> shown;
  } cases[] = {
      {R"({"number":7,"state":"OPEN","url":"https://github.com/o/r/pull/7"})",
       pr::PullRequest::Shown{.number = 7, .address = "https://github.com/o/r/pull/7"}},
      {R"({"number":7,"state":"open","url":"ftp://github.com/o/r/pull/7"})", pr::PullRequest::Shown{.number = 7}},
      {R"({"number":7,"state":"Open","html_url":"HTTPS://GitHub.com/o/r/pull/7"})",
       pr::PullRequest::Shown{.number = 7, .address = "https://github.com/o/r/pull/7"}},
      {R"({"number":7,"state":"open","url":"ftp://x/","html_url":"https://github.com/o/r/pull/7"})",
       pr::PullRequest::Shown{.number = 7}},
      {R"({"number":7,"state":"open","url":")" + long_url + R"("})", pr::PullRequest::Shown{.number = 7}},
      {R"({"number":7,"state":"open","url":"not a url"})", pr::PullRequest::Shown{.number = 7}},
      {R"({"number":7,"state":"MERGED","url":"https://github.com/o/r/pull/7"})", std::nullopt},
      {R"({"number":0,"state":"OPEN"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = pr::parse(c.json);
    // The refused rows must parse too: the refusal is open's, not the parser's.
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(parsed->open(), c.shown) << c.json;
  }
  // A missing number fails in parse, while a number of 0 parses and is turned down by open.
  EXPECT_FALSE(pr::parse(R"({"state":"OPEN"})"));
}

}  // namespace
