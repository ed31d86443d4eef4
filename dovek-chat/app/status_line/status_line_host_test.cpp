/*
 * Checks the status line's host in two settings: with recorded lookups that the test answers by
 * hand, and with the real ones run against a temporary repository and a scripted gh. In the first,
 * a started lookup is kept with its serial, the test hands that serial back through
 * accept_status_lookup, and fill copies the host's state out for the assertions. Time there is a
 * field the test moves, so the 30- and 60-second rules need no sleeping. In the second, answers
 * come from runtime threads through a locked inbox, and the test thread alone touches the host.
 */
#include "dovek-chat/app/status_line/status_line_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "async/runtime.h"
#include "dovek-chat/app/git_diff/repo_testing.h"
#include "dovek-chat/app/status_line/pull_request.h"
#include "dovek-tui/status_line/fit.h"
#include "dovek-tui/theme.h"
#include "formats/record.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::status_line::status_line_host {
namespace {

using dovek_config::status_line::Fields;
using I = StatusLineItem;

// A field list that from_fields rejects makes value() throw, so a mistake here fails the test
// instead of quietly running with other rows.
StatusLineConfig rows(std::vector<I> primary, std::vector<I> secondary = {}) {
  return StatusLineConfig::from_fields(
             Fields{.items = primary, .secondary_items = secondary, .use_theme_colors = false})
      .value();
}

// Records what the host starts; the test answers in its place.
struct FakeLookups final : Lookups {
  // The flag lives in Started, not here: the host owns this task and may destroy it, while the
  // test still reads afterwards whether it was aborted.
  struct Task final : Running {
    explicit Task(bool* aborted) : aborted(aborted) {}
    void abort() override { *aborted = true; }
    bool* aborted;
  };
  struct Started {
    std::string dir;
    uint64_t serial;
    bool aborted = false;
  };
  std::unique_ptr<Running> branch(std::string dir, uint64_t serial) override {
    branches.push_back(std::make_unique<Started>(Started{std::move(dir), serial}));
    return std::make_unique<Task>(&branches.back()->aborted);
  }
  std::unique_ptr<Running> pull_request(std::string dir, uint64_t serial) override {
    prs.push_back(std::make_unique<Started>(Started{std::move(dir), serial}));
    return std::make_unique<Task>(&prs.back()->aborted);
  }
  // Unlike the two git lookups this returns no handle, so a superseded ask cannot be aborted; its
  // serial is what tells a late answer apart.
  void session_record(std::string key, uint64_t serial) override { sessions.emplace_back(std::move(key), serial); }
  // Nothing fires by itself. A test that wants the timer to elapse sends a UsageTimer with the
  // right generation.
  void usage_timer(uint64_t generation) override { timers.push_back(generation); }
  void retry_wake() override { ++wakes; }
  // Held by pointer because each Task keeps the address of its entry's flag; entries stored by
  // value would move when the vector grows and leave earlier tasks pointing at freed memory.
  std::vector<std::unique_ptr<Started>> branches, prs;
  std::vector<std::pair<std::string, uint64_t>> sessions;
  std::vector<uint64_t> timers;
  int wakes = 0;
};

// The host owns the lookups and `fake` only borrows them, so it is valid as long as `host` is. The
// clock lambda captures `this`, so a fixture must stay where it was built.
struct Fixture {
  Fixture() {
    auto l = std::make_unique<FakeLookups>();
    fake = l.get();
    host = std::make_unique<StatusLineHost>(std::move(l), "/w", [this] { return now; });
  }
  FakeLookups* fake;
  Clock::time_point now{std::chrono::hours(1)};
  std::unique_ptr<StatusLineHost> host;
};

// A branch lookup needs a configured git field, and at most one runs at a time for a directory.
// Refreshes asked meanwhile are remembered, and a new directory replaces the running lookup.
TEST(StatusLineHost, BranchLookupsFollowTheRules) {
  Fixture f;
  f.host->set_config(rows({I::Model}, {I::CurrentDir}));
  f.host->refresh_status_git(/*force=*/true);
  EXPECT_TRUE(f.fake->branches.empty());  // no git field: nothing runs

  f.host->set_config(rows({I::GitBranch}));
  // No force is needed here, as no branch has been looked up yet.
  f.host->refresh_status_git(/*force=*/false);
  ASSERT_EQ(f.fake->branches.size(), 1u);
  // Two forced refreshes while it runs: one follow-up after the answer.
  f.host->refresh_status_git(/*force=*/true);
  // The host remembers one pending refresh, not a count, so this second request merges with the
  // first.
  f.host->refresh_status_git(/*force=*/true);
  EXPECT_EQ(f.fake->branches.size(), 1u);
  // The first answer also starts the remembered refresh, taking the count from 1 to 2. The second
  // answer finds nothing remembered, so the count stays at 2.
  f.host->accept_status_lookup(GitLookup{.dir = "/w", .branch = "main", .serial = f.fake->branches[0]->serial});
  ASSERT_EQ(f.fake->branches.size(), 2u);
  f.host->accept_status_lookup(GitLookup{.dir = "/w", .branch = "main", .serial = f.fake->branches[1]->serial});
  EXPECT_EQ(f.fake->branches.size(), 2u);
  f.host->refresh_status_git(/*force=*/false);  // settled, not forced
  EXPECT_EQ(f.fake->branches.size(), 2u);
  dovek_tui::status_line::StatusLineState s;
  f.host->fill(s);
  EXPECT_EQ(s.git_branch, "main");
  EXPECT_TRUE(s.git_settled);

  // A directory change aborts the running lookup; its late answer is ignored.
  f.host->refresh_status_git(/*force=*/true);
  // Read before the directory changes; afterwards back() would be the lookup for /other, whose
  // serial is current.
  uint64_t old_serial = f.fake->branches.back()->serial;
  f.host->set_cwd("/other");
  f.host->refresh_status_git(/*force=*/false);
  EXPECT_TRUE(f.fake->branches[2]->aborted);
  f.host->accept_status_lookup(GitLookup{.dir = "/w", .branch = "stale", .serial = old_serial});
  f.host->fill(s);
  // `s` still holds "main" from the earlier fill, so fill has to write absent values too. Neither
  // the old directory's branch nor its late answer may show while /other is being looked up.
  EXPECT_EQ(s.git_branch, std::nullopt);
  EXPECT_FALSE(s.git_settled);
}

// A pull request is looked up only once a branch is known, so its lookup follows the branch's
// answer. A result then serves for a minute before an unforced refresh asks again.
TEST(StatusLineHost, PullRequestOncePerMinute) {
  Fixture f;
  f.host->set_config(rows({I::PullRequest}));
  f.host->refresh_status_git(/*force=*/true);
  ASSERT_EQ(f.fake->branches.size(), 1u);
  EXPECT_TRUE(f.fake->prs.empty());  // no branch known yet
  // A detached HEAD: no branch, so no pull-request lookup.
  f.host->accept_status_lookup(GitLookup{.dir = "/w", .branch = std::nullopt, .serial = f.fake->branches[0]->serial});
  EXPECT_TRUE(f.fake->prs.empty());
  f.host->refresh_status_git(/*force=*/true);
  f.host->accept_status_lookup(GitLookup{.dir = "/w", .branch = "feat", .serial = f.fake->branches[1]->serial});
  ASSERT_EQ(f.fake->prs.size(), 1u);
  EXPECT_EQ(f.fake->prs[0]->dir, "/w");
  f.host->accept_status_lookup(PullRequestLookup{.pull_request = PullRequest{.number = 9, .link = std::nullopt},
                                                 .serial = f.fake->prs[0]->serial});
  // The limit is inclusive: 59 seconds after the first lookup nothing starts, at 60 the second one
  // does. The clock stood still between asking and answering, so the minute can be counted from
  // either.
  f.now += std::chrono::seconds(59);
  f.host->refresh_status_git(/*force=*/false);
  EXPECT_EQ(f.fake->prs.size(), 1u);
  f.now += std::chrono::seconds(1);
  f.host->refresh_status_git(/*force=*/false);
  ASSERT_EQ(f.fake->prs.size(), 2u);
  // An answer of the superseded lookup is dropped; the record stays.
  f.host->accept_status_lookup(PullRequestLookup{.pull_request = std::nullopt, .serial = f.fake->prs[0]->serial});
  dovek_tui::status_line::StatusLineState s;
  f.host->fill(s);
  // The old record stays visible during the repeat lookup, so the line does not blink each minute;
  // only the settled flag says that a newer answer is due.
  EXPECT_EQ(s.pull_request, (PullRequest{.number = 9, .link = std::nullopt}));
  EXPECT_FALSE(s.pull_request_settled);
  // Dropping the field drops the key and aborts the lookup.
  f.host->set_config(rows({I::GitBranch}));
  f.host->refresh_status_git(/*force=*/false);
  EXPECT_TRUE(f.fake->prs[1]->aborted);
  f.host->fill(s);
  EXPECT_EQ(s.pull_request, std::nullopt);
}

// Every round of asking has its own serial, and only an answer with the current one counts. The
// calls to sync_status_session stand for drawn frames, so repeating one must cost nothing unless
// the key, the retry time or the timer calls for a new round.
TEST(StatusLineHost, SessionModelRounds) {
  Fixture f;
  std::pair<std::string, std::string> velmora{"velmora", "m"};
  std::pair<std::string, std::string> other{"p", "m"};
  f.host->sync_status_session(velmora);  // no context field
  EXPECT_TRUE(f.fake->sessions.empty());
  EXPECT_EQ(f.host->session_serial(), 0u);

  // The picker's unsaved rows count.
  f.host->set_picker_rows(rows({I::Model}, {I::ContextUsed}));
  f.host->sync_status_session(velmora);
  // The same key with its answer pending: no second ask, and no second timer.
  f.host->sync_status_session(velmora);
  ASSERT_EQ(f.fake->sessions.size(), 1u);
  EXPECT_EQ(f.fake->sessions[0].first, "m");
  // The timer's generation is the serial of its round, here 1.
  EXPECT_EQ(f.fake->timers, std::vector<uint64_t>{1});

  // Both models are named "m", but the keys are "m" and "p/m", so the provider change alone starts
  // round 2 without waiting for round 1.
  f.host->sync_status_session(other);  // the model changed while the lookup was pending
  ASSERT_EQ(f.fake->sessions.size(), 2u);
  EXPECT_EQ(f.fake->sessions[1], (std::pair<std::string, uint64_t>{"p/m", 2}));
  f.host->accept_status_lookup(SessionLookup{
      .serial = 1, .outcome = SessionLookup::Outcome::Found, .record = SessionModelRecord{.context_window = 1}});
  dovek_tui::status_line::StatusLineState s;
  f.host->fill(s);
  // The answer to round 1 was Found, yet it describes the other model, so neither its record nor a
  // settled state may appear.
  EXPECT_EQ(s.session_model, std::nullopt);
  EXPECT_FALSE(s.session_settled);

  // A failure wakes the loop and is asked again 30 seconds on, with the same key.
  f.host->accept_status_lookup(
      SessionLookup{.serial = 2, .outcome = SessionLookup::Outcome::Failed, .record = std::nullopt});
  EXPECT_EQ(f.fake->wakes, 1);
  // The wake-up only gets a frame drawn; the asking is done by the sync after it. At 29 seconds
  // that sync does nothing, at 30 it asks again under a new serial, 3.
  f.now += std::chrono::seconds(29);
  f.host->sync_status_session(other);
  EXPECT_EQ(f.fake->sessions.size(), 2u);
  f.now += std::chrono::seconds(1);
  f.host->sync_status_session(other);
  ASSERT_EQ(f.fake->sessions.size(), 3u);
  f.host->accept_status_lookup(SessionLookup{
      .serial = 3, .outcome = SessionLookup::Outcome::Found, .record = SessionModelRecord{.context_window = 200000}});
  f.host->fill(s);
  EXPECT_EQ(s.session_model, (SessionModelRecord{.context_window = 200000}));
  EXPECT_TRUE(s.session_settled);

  // A round whose answer never came is asked again after its timer.
  f.host->sync_status_session(velmora);
  // Going back to the first model made ask 4. The timer with the current generation ends the wait
  // for its answer, so the next sync makes ask 5 though the key is unchanged.
  f.host->accept_status_lookup(UsageTimer{.generation = f.host->session_serial()});
  f.host->sync_status_session(velmora);
  EXPECT_EQ(f.fake->sessions.size(), 5u);

  // Removing the last context field clears the key once.
  f.host->set_picker_rows(std::nullopt);
  uint64_t before = f.host->session_serial();
  f.host->sync_status_session(velmora);
  f.host->sync_status_session(velmora);
  // The first sync empties the key and raises the serial, which also makes the outstanding answer
  // to ask 5 stale. The second finds the key already empty and leaves the serial alone, hence one
  // step and not two.
  EXPECT_EQ(f.host->session_serial(), before + 1);
  EXPECT_EQ(f.host->session_key(), "");
}

TEST(StatusLineHost, ProjectName) {
  Fixture f;
  f.host->set_cwd("/a/b/c");
  dovek_tui::status_line::StatusLineState s;
  // With no path, the name comes from the deepest instruction file whose folder contains the
  // working directory /a/b/c, whatever the order of the list. The home folder and the state root
  // do not count: with home /a/b, the choice falls back from "b" to "a".
  struct Case {
    std::optional<std::filesystem::path> path;
    std::vector<std::filesystem::path> roots;
    std::optional<std::string> home;
    std::optional<std::string> name;
  } cases[] = {
      {"/x/proj", {}, {}, "proj"},
      {"/x/..", {}, {}, std::nullopt},
      {std::nullopt, {"/a/AGENTS.md", "/a/b/AGENTS.md"}, {}, "b"},
      {std::nullopt, {"/a/b/AGENTS.md", "/a/AGENTS.md"}, {}, "b"},
      {std::nullopt, {"/a/AGENTS.md", "/a/b/AGENTS.md"}, "/a/b", "a"},
      {std::nullopt, {"/s/AGENTS.md", "/z/AGENTS.md"}, {}, std::nullopt},
      {std::nullopt, {"/a/b/AGENTS.md"}, {}, std::nullopt},  // the global one, in the state root
      // A trailing separator or "." names the directory before it; the name is text.
      {"/x/proj/", {}, {}, "proj"},
      {"/x/proj/.", {}, {}, "proj"},
      {"/", {}, {}, std::nullopt},
      {"/x/pr\xffoj", {}, {}, "pr\uFFFDoj"},
      {std::nullopt, {"/a/AGENTS.md", "/a/b/AGENTS.md"}, "/a/b/", "a"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Case 6 alone has /a/b as its state root, which rules out its only file. The choice goes by
    // position, so a row inserted above it must move this index as well.
    f.host->update_status_project(c.path, c.roots, c.home, i == 6 ? "/a/b" : "/s");
    f.host->fill(s);
    EXPECT_EQ(s.project_name, c.name) << i;
  }
}

TEST(StatusLineHost, ConfigNoticeAndDefaults) {
  Fixture f;
  std::vector<std::string> notices;
  int changes = 0;
  f.host->on_changed = [&] { ++changes; };
  auto fail = []() -> std::expected<StatusLineConfig, std::string> { return std::unexpected(std::string("bad toml")); };
  f.host->initialize(fail, [&](std::string n) { notices.push_back(std::move(n)); });
  // The second call must do nothing, so the notice below is expected once although loading would
  // fail again.
  f.host->initialize(fail, [&](std::string n) { notices.push_back(std::move(n)); });
  EXPECT_EQ(notices, std::vector<std::string>{"Status line config unavailable: bad toml"});
  // The defaults hold git-branch on the second row, so the first lookup started.
  EXPECT_EQ(f.fake->branches.size(), 1u);
  EXPECT_EQ(f.host->config().primary_items(), std::vector<I>{I::ModelWithReasoning});
  // That changes are reported is checked, not how often; the number of calls is no promise.
  EXPECT_GT(changes, 0);
}

// A row the host keeps from one frame to the next is what laying its inputs out anew gives.
TEST(StatusLineHost, RowsFollowWhatTheyAreMadeOf) {
  Fixture f;
  // Joins the text of the spans and leaves their styles out of the comparison.
  auto text = [](const dovek_tui::custom_terminal::buffer::Line& l) {
    std::string out;
    for (const auto& s : l.spans) out += s.text;
    return out;
  };
  dovek_tui::status_line::StatusLineState state;
  state.model_label = "model-a";
  state.cwd = "/w/project";
  // Steps build on each other: each alters one input and keeps the rest, so a kept row that
  // ignored that input would come back with its old text. "same again" alters nothing and lets the
  // kept row be reused.
  struct Step {
    const char* name;
    std::function<void()> change;
    uint16_t width;
  } steps[] = {
      {"first",
       [&] {
         f.host->set_config(rows({I::Model, I::CurrentDir}, {I::ModelWithReasoning}));
       },
       80},
      {"same again", [] {}, 80},
      {"another model", [&] { state.model_label = "model-b"; }, 80},
      {"narrower", [] {}, 12},
      {"other items",
       [&] {
         f.host->set_config(rows({I::CurrentDir}, {I::Model, I::ModelWithReasoning}));
       },
       12},
      {"wider again", [] {}, 80},
  };
  for (auto& step : steps) {
    step.change();
    // Both rows are asked for at every step, since each is kept separately and must not be
    // answered with the other's layout.
    for (bool secondary : {false, true}) {
      const auto& c = f.host->config();
      auto fresh = dovek_tui::status_line::layout::fit_line(
          dovek_tui::status_line::make_items(secondary ? c.effective_secondary_items() : c.primary_items(),
                                             c.use_theme_colors, state),
          step.width);
      EXPECT_EQ(text(f.host->row(secondary, state, step.width)), text(fresh.line)) << step.name << " " << secondary;
    }
  }
}

TEST(PullRequestRecord, OpenAndLinks) {
  using pull_request::PullRequestRecord;
  struct Case {
    PullRequestRecord rec;
    std::optional<PullRequest> pr;
  } cases[] = {
      // The address is `url`, else `html_url`; one that is no web address gives none.
      {{7, "OPEN", "https://a/u", "https://a/h"}, PullRequest{7, "https://a/u"}},
      {{7, "open", "https://a/u", std::nullopt}, PullRequest{7, "https://a/u"}},
      {{7, "Open", std::nullopt, "HTTPS://GitHub.com/o/r/pull/7"}, PullRequest{7, "https://github.com/o/r/pull/7"}},
      {{7, "open", "ftp://x/", "https://a/h"}, PullRequest{7, std::nullopt}},
      {{7, "Open", "ftp://a/u", std::nullopt}, PullRequest{7, std::nullopt}},
      {{7, "OPEN", "https://a/" + std::string(2100, 'x'), std::nullopt}, PullRequest{7, std::nullopt}},
      {{7, "OPEN", "not a url", std::nullopt}, PullRequest{7, std::nullopt}},
      {{7, "CLOSED", "https://a/u", std::nullopt}, std::nullopt},
      {{7, "merged", std::nullopt, std::nullopt}, std::nullopt},
      {{0, "OPEN", std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pull_request::open(c.rec), c.pr) << c.rec.state;
  // A repeated key or a missing number makes the parse fail, while a null address and unknown keys
  // are accepted.
  EXPECT_FALSE(dovek_formats::from_json<PullRequestRecord>(R"({"number":1,"number":2,"state":"OPEN"})"));
  EXPECT_FALSE(dovek_formats::from_json<PullRequestRecord>(R"({"state":"OPEN"})"));
  auto ok = dovek_formats::from_json<PullRequestRecord>(R"({"number":3,"state":"OPEN","url":null,"extra":1} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->number, 3u);
}

// A fake gh on PATH: answers from the files beside it, and refuses to run without
// GH_PROMPT_DISABLED=1.
void write_fake_gh(const std::filesystem::path& bin) {
  // The quoted 'EOS' keeps the dollar signs for the script's own run. For an api call the fourth
  // argument is the path: repos/up/main/commits/... is cut to up/main and answered from
  // api_up_main. Calls are logged before the answer is sought, so failed ones are listed too, and
  // an absent answer file makes gh fail with 1.
  git_diff::git_diff_testing::sh(bin, R"(cat > gh <<'EOS'
#!/bin/sh
[ "$GH_PROMPT_DISABLED" = 1 ] || exit 3
here=$(dirname "$0")
echo "$*" >> "$here/calls"
case "$1 $2" in
  "pr view") f=pr_view ;;
  "repo view") f=repo_view ;;
  "api -H") f=api_$(echo "$4" | cut -d/ -f2-3 | tr / _) ;;
  *) exit 4 ;;
esac
[ -f "$here/$f" ] || exit 1
cat "$here/$f"
EOS
chmod +x gh)");
}

// Runs the real lookups against a repository and the fake gh, feeding their answers to the host.
class RealLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override outlasts the test unless TearDown clears it.
    dovek_tui::theme::set_override(dovek_tui::theme::Theme::Dark);
    git_diff::git_diff_testing::init_repo(repo.path());
    write_fake_gh(bin.path());
    auto vars = git_diff::git_diff_testing::git_env().variables();
    // The fake's folder comes first so that it is found before an installed gh, while git is still
    // found in the rest. Only the environment handed to the lookups changes, not the process's
    // own.
    vars["PATH"] = bin.path().string() + ":" + vars["PATH"];
    env = dovek_env::Environment(std::move(vars), std::nullopt);
  }
  void TearDown() override { dovek_tui::theme::set_override(std::nullopt); }

  // The line of the fields after the lookups of one forced refresh have settled.
  std::string settle_line(const StatusLineConfig& config) {
    dovek_async::Runtime rt(2, 1);
    auto ex = rt.executor();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<StatusLookup> inbox;
    // `send` runs on runtime threads, so it only queues the answer and never calls the host. The
    // empty `ask_session` and `wake` are enough as long as no context field is configured; calling
    // an empty std::function throws.
    auto host = StatusLineHost(task_lookups(TaskLookupsConfig{.executor = &ex,
                                                              .env = env,
                                                              .send =
                                                                  [&](StatusLookup l) {
                                                                    std::lock_guard lock(mu);
                                                                    inbox.push_back(std::move(l));
                                                                    cv.notify_all();
                                                                    return true;
                                                                  },
                                                              .ask_session = {},
                                                              .wake = {}}),
                               repo.path().string());
    host.set_config(config);
    host.refresh_status_git(/*force=*/true);
    dovek_tui::status_line::StatusLineState s;
    // Normally two rounds bring answers, the branch and then the pull request that depends on it.
    // The bound and the timeout keep a lost answer from hanging the test.
    for (int i = 0; i < 4; ++i) {
      host.fill(s);
      // With no branch, no pull-request lookup starts, so waiting for it to settle would only run
      // into the timeout.
      if (s.git_settled && (!s.git_branch || !config.contains(I::PullRequest) || s.pull_request_settled)) break;
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return !inbox.empty(); });
      // The queue is emptied under the lock but handled after it, because accepting a branch can
      // start a lookup whose `send` needs the same mutex. A moved-from vector has no guaranteed
      // content, hence the clear().
      auto got = std::move(inbox);
      inbox.clear();
      lock.unlock();
      for (auto& l : got) host.accept_status_lookup(std::move(l));
    }
    s.model_label = "m";
    auto items = dovek_tui::status_line::make_items(config.primary_items(), /*use_theme_colors=*/false, s);
    std::string line;
    auto fitted = dovek_tui::status_line::layout::fit_line(items, 80);
    for (const auto& span : fitted.line.spans) line += span.text;
    links = fitted.links;
    return line;
  }

  dovek_testing::TempDir repo, bin;
  dovek_env::Environment env;
  std::vector<dovek_tui::status_line::layout::StatusLineLink> links;
};

TEST_F(RealLookups, BranchAndPullRequestFromGh) {
  git_diff::git_diff_testing::sh(
      bin.path(), R"(echo '{"number": 42, "state": "OPEN", "url": "https://github.com/o/r/pull/42"}' > pr_view)");
  EXPECT_EQ(settle_line(rows({I::Model, I::GitBranch, I::PullRequest})), "m \u00b7 main \u00b7 PR #42");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url, "https://github.com/o/r/pull/42");
  // Counted in columns: "m", the separator, "main" and the second separator take 1 + 3 + 4 + 3 =
  // 11. The middle dot is two bytes in UTF-8, so a byte offset would be 13.
  EXPECT_EQ(links[0].start, 11u);
}

// There is no pr_view file, so `gh pr view` fails and the lookup goes on to the commit's pull
// requests in the parent repository. The closed 5 is passed over for the open 6; the fork's open
// 99 would show up if the fork were asked first.
TEST_F(RealLookups, PullRequestOfTheParentRepository) {
  std::string head = git_diff::git_diff_testing::sh(repo.path(), "git rev-parse HEAD");
  // Drops the newline that git prints, which would otherwise break the path searched for in the
  // call log.
  head = head.substr(0, head.find('\n'));
  git_diff::git_diff_testing::sh(bin.path(), R"(
echo '{"nameWithOwner": "me/fork", "parent": {"nameWithOwner": "up/main"}}' > repo_view
echo '[{"number": 5, "state": "CLOSED", "url": null, "html_url": "https://x/5"},
       {"number": 6, "state": "open", "url": "https://x/api/6", "html_url": "https://x/6"}]' > api_up_main
echo '[{"number": 99, "state": "OPEN"}]' > api_me_fork)");
  EXPECT_EQ(settle_line(rows({I::GitBranch, I::PullRequest})), "main \u00b7 PR #6");
  auto calls = dovek_testing::read_file(bin.path() / "calls");
  EXPECT_NE(calls.find("api -H Accept: application/vnd.github+json repos/up/main/commits/" + head + "/pulls"),
            std::string::npos)
      << calls;
}

TEST_F(RealLookups, DetachedHeadAndMissingGh) {
  git_diff::git_diff_testing::sh(repo.path(), "git checkout -q --detach");
  EXPECT_EQ(settle_line(rows({I::Model, I::GitBranch, I::PullRequest})), "m");
  // The log's absence proves that gh was not asked at all; an unanswered call would still have
  // left an entry.
  EXPECT_FALSE(std::filesystem::exists(bin.path() / "calls"));
  // Back on the branch with no gh at all: the branch alone, no error.
  git_diff::git_diff_testing::sh(repo.path(), "git checkout -q main");
  git_diff::git_diff_testing::sh(bin.path(), "rm gh");
  EXPECT_EQ(settle_line(rows({I::Model, I::GitBranch, I::PullRequest})), "m \u00b7 main");
}

}  // namespace
}  // namespace dovek_chat::app::status_line::status_line_host
