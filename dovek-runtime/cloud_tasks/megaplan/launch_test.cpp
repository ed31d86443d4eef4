/*
 * Pins down the exact texts and results of the launch checks, then the folding of session events
 * into an outcome. The repository tests call check_repos directly with made-up paths. The launch
 * test goes through a whole session to show that a refused request leaves the slot idle. The last
 * test feeds wire events to plan_summary without any connection and compares the outcomes, status
 * lines and closing texts.
 */
#include "dovek-runtime/cloud_tasks/megaplan/launch.h"

#include <gtest/gtest.h>

#include "dovek-runtime/cloud_tasks/megaplan/run.h"
#include "dovek-runtime/cloud_tasks/runs_testing.h"
#include "testing/block_on.h"

namespace dovek_runtime::cloud_tasks::megaplan {
namespace {

using dovek_tools::megaplan::MegaplanRepoArg;
using dovek_tools::megaplan::RunKind;

// Takes the name first for readable cases; the struct itself begins with the untracked list.
MegaplanRepoArg arg(std::string name, std::string spec, std::vector<std::string> untracked = {}) {
  return MegaplanRepoArg{std::move(untracked), std::move(name), std::move(spec)};
}

TEST(MegaplanReposTest, LocalAndRemoteRepositories) {
  const std::optional<std::filesystem::path> home = "/home/me";
  auto one = check_repos(std::nullopt, "/work/app", home);
  ASSERT_TRUE(one);
  // The spec "." is appended to the working directory and not normalised, hence the trailing "/.".
  EXPECT_EQ(one->local, (std::vector<LocalSource>{{"app", "/work/app/.", {}}}));
  EXPECT_EQ(one->names, "app");
  // The default repository is named after the folder's last component, however the path ends.
  const std::pair<const char*, const char*> folders[] = {
      {"/", "repo"},          {"/work/app/", "app"},    {"/work/app//", "app"},
      {"/work/app/.", "app"}, {"/work/app/..", "repo"}, {".", "repo"}};
  for (const auto& [folder, name] : folders)
    EXPECT_EQ(check_repos(std::vector<MegaplanRepoArg>{}, folder, home)->local[0].name, name) << folder;

  // One entry for each way a spec is read. " web " shows the trimming, "tilde" a "~" that is not
  // the home folder, "api" and "ssh" the two SSH forms, and "slug" beside "Slug" that names differ
  // by letter case.
  auto mixed =
      check_repos(std::vector<MegaplanRepoArg>{arg(" web ", "~/src/web", {"notes.md"}), arg("lib", "/abs/lib"),
                                               arg("tilde", "~other/x"), arg("api", "git@github.com:/acme/api.git"),
                                               arg("ssh", "ssh://git@host.example/acme/ssh"), arg("slug", "acme/slug"),
                                               arg("Slug", "https://u:p@github.com/acme/x"),
                                               arg("http", "http://user@host.example/x")},
                  "/work/app", home);
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->names, "web, lib, tilde, api, ssh, slug, Slug, http");
  // Local entries keep their given order with the remote ones taken out. "/abs/lib" replaces the
  // working directory, while "~other/x" is appended to it.
  EXPECT_EQ(mixed->local, (std::vector<LocalSource>{{"web", "/home/me/src/web", {"notes.md"}},
                                                    {"lib", "/abs/lib", {}},
                                                    {"tilde", "/work/app/~other/x", {}}}));
  std::vector<std::string> urls;
  for (const auto& r : mixed->remote) urls.push_back(r.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://github.com/acme/api.git", "https://host.example/acme/ssh",
                                            "acme/slug", "https://github.com/acme/x", "http://host.example/x"}));

  struct Refused {
    std::vector<MegaplanRepoArg> repos;
    std::string error;
  };
  std::vector<MegaplanRepoArg> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(arg("r" + std::to_string(i), "./r"));
  // Both limits are inclusive: ten repositories and a name of 80 bytes pass here, while eleven and
  // 81 are refused below. All ten share the spec "./r", as only names have to be unique.
  std::vector<MegaplanRepoArg> ten(eleven.begin(), eleven.end() - 1);
  EXPECT_TRUE(check_repos(ten, "/w", home));
  EXPECT_TRUE(check_repos(std::vector<MegaplanRepoArg>{arg(std::string(80, 'n'), ".")}, "/w", home));
  const Refused refused[] = {
      {{arg(" ", ".")}, "megaplan repos need non-empty name and spec"},
      {eleven, "At most ten repositories are supported"},
      {{arg(std::string(81, 'n'), ".")},
       "Repository names must be unique, at most 80 bytes and contain no control characters"},
      {{arg("a\tb", ".")}, "Repository names must be unique, at most 80 bytes and contain no control characters"},
      {{arg("a", "."), arg("a", "./b")},
       "Repository names must be unique, at most 80 bytes and contain no control characters"},
      {{arg("a", "."), arg("b", "acme/b", {"x"})}, "Untracked selection requires a local repository"},
  };
  // The working directory and home are valid in each case, so the refusal comes from the
  // repository list alone.
  for (const auto& r : refused) EXPECT_EQ(check_repos(r.repos, "/w", home).error(), r.error);
}

// Neither request gets as far as the claim, so nothing needs to listen at the session's service
// address.
TEST(MegaplanLaunchTest, RefusalsClaimNothing) {
  dovek_testing::TempDir tmp;
  runs_testing::Session session{"http://127.0.0.1:1", tmp.path(), tmp.path() / "artifacts"};
  auto launcher = session.runs->remote_runs();
  // Blocks until the launch coroutine has finished. The empty repository argument stands for the
  // working directory.
  auto launch = [&](std::string request, CancelToken cancel = CancelToken()) {
    return dovek_testing::block_on_value(
        session.rt.executor(), launcher->launch({std::move(request), std::nullopt, RunKind::Planning}, cancel));
  };
  CancelToken cancelled;
  cancelled.cancel();
  // The text "plan" is valid, so cancellation alone causes this refusal.
  EXPECT_EQ(launch("plan", cancelled).error(), "Cloud launch was cancelled");
  EXPECT_EQ(launch("  \n").error(), "A cloud task requires a non-empty request");
  // No change reached the host, so the slot was not taken even for a moment.
  EXPECT_TRUE(session.host->changes().empty());
  // An idle slot is an ordinary answer and not an error, for status and stop alike; the prefix
  // follows the kind that was asked for.
  EXPECT_EQ(*launcher->status(RunKind::CloudTask), "cloud_task: no active run");
  EXPECT_EQ(*launcher->stop(RunKind::Planning), "megaplan: no active run");
}

TEST(PlanSummaryTest, EventsFoldIntoAnOutcome) {
  using dovek_agents_client::wire::Event;
  using dovek_agents_client::wire::StopReason;
  auto message = [](std::string text) {
    return Event{Event::AgentMessage{{{dovek_agents_client::wire::ContentBlock::Text{std::move(text)}}}}};
  };
  // Without a reason the event stands for a session that went idle and did not say why.
  auto idle = [](std::optional<StopReason> reason) { return Event{Event::SessionStatusIdle{std::move(reason)}}; };
  using K = StopReason::Kind;
  struct Case {
    bool cloud_task;
    std::vector<Event> events;
    std::optional<RunOutcome> outcome;
  };
  // The first case takes the first block alone and drops the newline after its tag. In the second,
  // text stands before the tag on its line, so no plan is found and the stop reason decides. An
  // unknown reason such as "tired" gets the general text. A cloud_task joins its messages and
  // trims the ends: " Done" and " it. " give "Done it.". An error event does not end the run, but
  // the termination after it does; a message alone gives no outcome.
  const Case cases[] = {
      {false,
       {message("<proposed_plan>\nA\n</proposed_plan>\nB <proposed_plan>\nno\n</proposed_plan>"), idle({})},
       RunOutcome::of(RunOutcome::Kind::Ready, "A\n")},
      {false,
       {message("x <proposed_plan>\nA\n</proposed_plan>"), idle(StopReason{StopReason::Unit<K::MaxTokens>{}})},
       RunOutcome::of(RunOutcome::Kind::Failed, "megaplan: the planner ran out of tokens before producing a plan.")},
      {true,
       {idle(StopReason{StopReason::Unit<K::MaxTokens>{}})},
       RunOutcome::of(RunOutcome::Kind::Failed, "megaplan: the planner ran out of tokens before producing a plan.")},
      {false,
       {idle(StopReason{StopReason::Unit<K::Interrupted>{}})},
       RunOutcome::of(RunOutcome::Kind::Failed, "megaplan: the planner was interrupted before producing a plan.")},
      {false,
       {idle(StopReason{StopReason::Other{"tired"}})},
       RunOutcome::of(RunOutcome::Kind::Failed, "megaplan: the remote planner finished without producing a plan.")},
      {true, {message(" Done"), message(" it. "), idle({})}, RunOutcome::of(RunOutcome::Kind::Ready, "Done it.")},
      {true,
       {Event{Event::SessionError{{"", "flaky"}}}, Event{Event::SessionStatusTerminated{{"", "gone"}}}},
       RunOutcome::of(RunOutcome::Kind::RemoteFailed, "cloud_task: remote task failed: gone")},
      {true, {message("so far")}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs a new state, because message text piles up in it.
    PlanState state{.text = {}, .is_cloud_task = c.cloud_task};
    EXPECT_EQ(plan_summary::observe_events(c.events, state), c.outcome) << c.events.size();
  }
  PlanState state{.text = {}, .is_cloud_task = true};
  // An error the session survives is reported as detail, and the tool use after it as status.
  auto seen = plan_summary::observe_event(Event{Event::SessionError{{"", "flaky"}}}, state);
  EXPECT_EQ(seen.detail, "cloud_task: remote error (continuing): flaky");
  EXPECT_EQ(plan_summary::observe_event(Event{Event::AgentToolUse{"grep"}}, state).status, "cloud_task: using grep");
  // Neither outcome carries a message; the wording comes from its kind.
  EXPECT_EQ(summary_line(RunOutcome::of(RunOutcome::Kind::LostConnection), CloudTaskKind::Megaplan),
            "\u2022 megaplan: lost connection to the cloud task.");
  EXPECT_EQ(delivered_text(RunOutcome::of(RunOutcome::Kind::TimedOut), CloudTaskKind::CloudTask),
            "cloud_task: timed out waiting for the result.");
}

}  // namespace
}  // namespace dovek_runtime::cloud_tasks::megaplan
