// Megareview runs through the session's controller against a fake managed-agents service, with
// real git repositories.

#include <gtest/gtest.h>

#include "dovek-runtime/cloud_tasks/megareview/launch.h"
#include "dovek-runtime/cloud_tasks/runs_testing.h"
#include "testing/block_on.h"

namespace dovek_runtime::cloud_tasks::megareview {
namespace {

using dovek_agents_client::wire::Event;
using dovek_agents_client::wire::StopReason;
using dovek_testing::FakeAgentsService;
using dovek_tools::megareview::MegareviewRequest;

// The members are built in the order they are declared, and the order matters: `repo` needs `tmp`,
// and `session` needs the address of `service`. Destruction runs the other way, so the session
// goes before the service and the directory it works with. SetUp makes the repository after the
// session has been given its path.
class MegareviewRunTest : public ::testing::Test {
 protected:
  void SetUp() override { runs_testing::make_repo(repo, {{"a.txt", "one\n"}}); }
  std::expected<dovek_tools::megareview::LaunchedRun, std::string> launch(MegareviewRequest request) {
    // Blocks until the launch is answered, not until the review ends. The run goes on in the
    // background, so a test waits for its result with wait_completed.
    return dovek_testing::block_on_value(session.rt.executor(),
                                         session.runs->reviews()->launch(std::move(request), CancelToken()));
  }

  dovek_testing::TempDir tmp;
  std::filesystem::path repo = tmp.path() / "app";
  FakeAgentsService service;
  runs_testing::Session session{service.base_url(), repo, tmp.path() / "cloud-tasks"};
};

TEST_F(MegareviewRunTest, AReviewOfTheWorkingTreeReturnsItsFindings) {
  dovek_testing::write_file(repo / "a.txt", "two\n");
  // Git does not track this file, so the launch below has to name it next to the scope.
  dovek_testing::write_file(repo / "new.txt", "new\n");
  // The findings end at the first closing tag that stands alone. The delivery line comes from the
  // text after it, and the second closing tag must not be taken for that line.
  service.set_stream({FakeAgentsService::message("Looking."),
                      FakeAgentsService::message("<megareview_result>\n- a.txt: off by one\n</megareview_result>\n"
                                                 "Posted 1 finding.\r\n</megareview_result>\n\n"),
                      FakeAgentsService::idle("end_turn")});
  auto launched = launch({ReviewScope{ReviewScope::Uncommitted{}}, {"new.txt"}});
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(launched->message, "megareview started; complete findings will return here automatically");
  // A second review waits for this one; a plan may run beside it.
  EXPECT_TRUE(launch({ReviewScope{ReviewScope::Uncommitted{}}, {}})
                  .error()
                  .starts_with("A cloud task is already running: megareview: "));
  // The reply to the launch comes long before the findings, which reach the host as a completion.
  auto done = session.host->wait_completed();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->summary, "\u2022 megareview: Posted 1 finding.; parent model is reading the findings.");
  EXPECT_TRUE(done->text.ends_with("\n\n- a.txt: off by one\n\nDelivery summary: Posted 1 finding.")) << done->text;
  auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The changed tree and the new file travel in one upload, a git bundle with these three heads.
  EXPECT_EQ(runs_testing::bundle_heads(tmp.path(), uploads.begin()->second),
            "refs/heads/snapshot\nHEAD\nrefs/heads/base");
  auto create = service.body_of("POST", "/v1/runs");
  ASSERT_TRUE(create);
  EXPECT_NE(create->find(R"("builtin":"megareview","repos":[],"request":"Review the selected change: Uncommitted")"),
            std::string::npos)
      << *create;
  EXPECT_EQ(session.host->asks().at(0).tool, "megareview");
  // The review ended by itself, so no interrupt is expected. This can be checked right after
  // wait_completed only because the session is archived before the run's end is published.
  EXPECT_EQ(service.calls().back(), "POST /v1/sessions/sess-1/archive");
}

TEST_F(MegareviewRunTest, CommittedScopesRefuseUntrackedFilesBeforeSharing) {
  // The launch itself succeeds. The mismatch between a commit scope and an untracked file shows
  // later, as the result of a failed run.
  ASSERT_TRUE(launch({ReviewScope{ReviewScope::Commit{"HEAD"}}, {"new.txt"}}));
  auto done = session.host->wait_completed();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->text.ends_with(
      "The detached megareview task failed: repository snapshot: untracked selection requires a working-tree review"))
      << done->text;
  EXPECT_EQ(
      done->summary,
      "\u2022 megareview: failed (megareview-1): repository snapshot: untracked selection requires a working-tree "
      "review");
  // No consent question and no request: the refusal comes before anything could leave the machine.
  EXPECT_TRUE(session.host->asks().empty());
  EXPECT_EQ(service.server.request_count(), 0u);
}

TEST_F(MegareviewRunTest, ALostStreamEndsAfterThreeFruitlessListings) {
  // The listing shows a session that still runs, so nothing in it ends the review, and no stream
  // is set up to follow.
  service.push_listing({FakeAgentsService::running()});
  ASSERT_TRUE(launch({ReviewScope{ReviewScope::BaseBranch{"main"}}, {}}));
  auto done = session.host->wait_completed();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->summary, "\u2022 megareview: monitor lost connection (megareview-1).");
  auto calls = service.calls();
  size_t listings = std::count(calls.begin(), calls.end(), "GET /v1/sessions/sess-1/events");
  EXPECT_EQ(listings, 4u);  // the catch-up and three attempts
  // Guards the index below, since `calls.size() - 2` would wrap around with fewer than two calls.
  ASSERT_GE(calls.size(), 2u);
  // A run that did not end by itself is interrupted before it is archived. The archive is the last
  // call, which puts the interrupt second to last.
  EXPECT_EQ(calls[calls.size() - 2], "POST /v1/sessions/sess-1/events");
  // The backslashes are literal here: the label BaseBranch("main") sits in a JSON string, where
  // its quotes are escaped.
  EXPECT_NE(service.body_of("POST", "/v1/runs")->find(R"(Review the selected change: BaseBranch(\"main\"))"),
            std::string::npos);
}

// Feeds events to observe_event by hand, with no session or service. `last` carries the latest
// agent message from one call to the next, and an outcome comes back only for an event that ends
// the review.
TEST(MegareviewEventsTest, IdleEventsEndTheReviewByTheirStopReason) {
  auto text = [](std::string t) {
    return Event{Event::AgentMessage{{{dovek_agents_client::wire::ContentBlock::Text{std::move(t)}}}}};
  };
  using K = StopReason::Kind;
  // The label quotes the custom text and escapes the quotes inside it: Custom("look \"here\"").
  const std::string label = "Custom(\"look \\\"here\\\"\")";
  EXPECT_EQ(scope_label(ReviewScope{ReviewScope::Custom{"look \"here\""}}), label);
  struct Case {
    std::optional<StopReason> reason;
    Outcome outcome;
  };
  // An idle event without a stop reason counts as a normal end. Its message has no result block,
  // so the text falls back to a fixed sentence while the message still serves as the summary.
  const Case cases[] = {
      {std::nullopt, Outcome::of(Outcome::Kind::Completed,
                                 "The remote review completed, but its full findings were unavailable.", "all good")},
      {StopReason{StopReason::Unit<K::MaxTokens>{}},
       Outcome::of(Outcome::Kind::Failed, "review ran out of tokens for " + label + ": all good")},
      {StopReason{StopReason::Unit<K::Interrupted>{}}, Outcome::of(Outcome::Kind::Cancelled)},
      {StopReason{StopReason::Other{"odd"}},
       Outcome::of(Outcome::Kind::Failed, "review failed for " + label + ": all good")},
  };
  for (const auto& c : cases) {
    std::optional<std::string> last;
    // A message alone ends nothing. It is kept in `last`, and its trailing newline is gone from
    // the outcomes expected above.
    EXPECT_FALSE(observe_event(text("all good\n"), label, last));
    EXPECT_EQ(observe_event(Event{Event::SessionStatusIdle{c.reason}}, label, last), c.outcome);
  }
  // The summary is the last line that says something; a carriage return before a newline ends
  // the line with it, one at the very end belongs to the line and shows as a blank.
  const std::pair<std::string, std::string> summaries[] = {
      {"first\r\nPosted 2 findings.\r\n\r\n</megareview_result>\r\n", "Posted 2 findings."},
      {"first\nlast\r", "last "},
      {"first\n\tlast\t\r\n  \n", "\tlast\t"},
  };
  // In the first message the empty line and the closing tag say nothing and are passed over, which
  // leaves "Posted 2 findings.". In the third the line of two spaces is skipped, while the tabs
  // around "last" stay.
  for (const auto& [message, summary] : summaries) {
    std::optional<std::string> last;
    EXPECT_FALSE(observe_event(text(message), label, last));
    EXPECT_EQ(observe_event(Event{Event::SessionStatusIdle{}}, label, last)->summary, summary) << message;
  }
  // With no agent message before the end there is nothing to summarise, so a fixed text with the
  // label stands in.
  std::optional<std::string> none;
  EXPECT_EQ(observe_event(Event{Event::SessionStatusIdle{}}, label, none)->summary,
            "megareview completed for " + label + "; review delivery status unavailable");
  EXPECT_EQ(observe_event(Event{Event::SessionStatusTerminated{{"", "gone"}}}, label, none),
            Outcome::of(Outcome::Kind::Failed, "gone"));
  // A session error does not end the review, unlike the termination above, whose message becomes
  // the failure text.
  EXPECT_FALSE(observe_event(Event{Event::SessionError{{"", "flaky"}}}, label, none));
  EXPECT_EQ(final_texts(Outcome::of(Outcome::Kind::TimedOut), "megareview-2").second,
            "\u2022 megareview: monitor timed out (megareview-2).");
}

}  // namespace
}  // namespace dovek_runtime::cloud_tasks::megareview
