/*
 * Checks how due jobs are claimed, finished and handed over, using an in-memory session store and
 * a project file in a temporary home. Schedules are judged at fixed instants passed to each call,
 * so half an hour can go by without any waiting. Contention is genuine: threads and forked
 * children block on the project file's lock, which the test holds until `/proc/locks` lists them
 * as waiting and then lets go. Several `CronAutomations` over the same file stand for several
 * runners.
 */
#include "dovek-runtime/automations/cron.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cron/store.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_runtime::automations {
namespace {

namespace fs = std::filesystem;
using dovek_cron::store::CronStore;
using dovek_cron::store::SessionCronStore;
using dovek_cron::store::StoreLock;
using dovek_formats::Timestamp;
using Clock = Automations::Clock;

// Meant for literals that parse. The sum converts back to `Clock::time_point` implicitly where
// `system_clock` counts nanoseconds, as it does in libstdc++.
Clock::time_point at(std::string_view rfc3339) {
  auto t = dovek_formats::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return Clock::time_point(std::chrono::seconds(t->seconds)) + std::chrono::nanoseconds(t->nanos);
}
Timestamp stamp(std::string_view rfc3339) { return dovek_formats::parse_rfc3339(rfc3339).value_or(Timestamp{}); }

// Fires at second 0 of each minute: a job created at 09:00:00 is first due at 09:01:00.
dovek_cron::schedule::CronSchedule every_minute() { return *dovek_cron::schedule::CronSchedule::from_str("* * * * *"); }

// The processes waiting for the advisory lock on `path` (Linux's /proc/locks marks them "->").
int lock_waiters(const fs::path& path) {
  struct stat st {};
  // No lock file yet counts as no waiters, so a caller can poll from the start.
  if (::stat(path.c_str(), &st) != 0) return 0;
  std::ifstream in("/proc/locks");
  std::string line;
  int n = 0;
  // The inode follows a colon and is followed by a space in each entry. Matching both keeps inode
  // 12 from being found in 112 or 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(in, line))
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++n;
  return n;
}

class CronAutomationsTest : public dovek_testing::TempHomeTest {
 protected:
  CronAutomationsTest() {
    fs::create_directories(project_);
    fs::create_directories(other_);
    // A second spelling of the project folder, for jobs registered through a symlink.
    fs::create_directory_symlink(project_, home() / "link");
  }

  // Each call gives a separate runner. They share the session store, and they find the same
  // project file because no `store_path` is passed.
  std::shared_ptr<CronAutomations> automations(int32_t offset = 0) const {
    return std::make_shared<CronAutomations>(paths_, project_, store_, offset);
  }
  fs::path project_file() const { return *paths_.project_cron_jobs_file(project_); }

  // A project job of `cwd` created at `created`.
  std::string add_project_job(const fs::path& cwd, std::string_view created, bool recurring = true) const {
    // The lock covers load, change and save, so no other runner can write in between. It is let go
    // on return; tests that hold the lock themselves add their jobs first.
    auto lock = StoreLock::acquire(project_file());
    auto store = CronStore::load(project_file());
    EXPECT_TRUE(lock && store);
    auto id = store->add(every_minute(), "project work", cwd, recurring, std::nullopt, stamp(created));
    EXPECT_TRUE(id && store->save());
    return id.value_or("");
  }

  fs::path project_ = home() / "app";
  fs::path other_ = home() / "other";
  dovek_config::paths::Paths paths_ = *dovek_config::paths::Paths::from_root(state_root());
  std::shared_ptr<SessionCronStore> store_ = std::make_shared<SessionCronStore>();
};

TEST_F(CronAutomationsTest, TheSessionsJobIsClaimedFirstThenTheProjects) {
  // Not recurring: its single start disables it, which lets the second claim pass on to the
  // project file.
  auto session_job =
      store_->add(every_minute(), "session work", project_, false, std::nullopt, stamp("2024-05-01T09:00:00Z"));
  ASSERT_TRUE(session_job);
  // Registered through the link, yet claimed below by a runner working in the real folder: folders
  // are compared by identity, not by their text.
  const std::string project_id = add_project_job(home() / "link", "2024-05-01T09:00:00Z");
  // Due, but for another folder.
  (void)store_->add(every_minute(), "elsewhere", other_, true, std::nullopt, stamp("2024-05-01T09:00:00Z"));
  auto a = automations();

  auto first = a->claim(at("2024-05-01T09:05:00Z"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->source, AutomationSource::Session);
  EXPECT_EQ((*first)->job_id, session_job->id);
  EXPECT_EQ((*first)->prompt, "session work");
  EXPECT_FALSE((*store_->jobs())[0].enabled) << "a one-shot job disables itself when it starts";

  // Same instant as the first claim. The session's one-shot is spent and the job of the other
  // folder is passed over, so the project job is next.
  auto second = a->claim(at("2024-05-01T09:05:00Z"));
  ASSERT_TRUE(second && *second) << (second ? "nothing" : second.error());
  EXPECT_EQ((*second)->source, AutomationSource::Project);
  EXPECT_EQ((*second)->job_id, project_id);
  auto saved = CronStore::load(project_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->jobs()[0].run_count, 1u) << "the start is in the file before the run begins";

  auto third = a->claim(at("2024-05-01T09:05:30Z"));
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third) << "nothing due here until the next minute";

  // Ended in the opposite order to the claims. The run's own source and job id pick the store and
  // the job, so the order does not matter.
  ASSERT_TRUE(a->finish(**second, std::string("the build broke"), at("2024-05-01T09:05:40Z")));
  ASSERT_TRUE(a->finish(**first, std::nullopt, at("2024-05-01T09:05:50Z")));
  saved = CronStore::load(project_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->jobs()[0].last_error, "the build broke");
  EXPECT_EQ(dovek_formats::format_rfc3339(*saved->jobs()[0].last_finished_at).value_or(""), "2024-05-01T09:05:40Z");
  EXPECT_TRUE((*store_->jobs())[0].last_success_at);
}

TEST_F(CronAutomationsTest, SchedulesAreReadInTheHostsOffset) {
  auto job = *dovek_cron::schedule::CronSchedule::from_str("0 9 * * *");
  // Created at 02:00 local time at +02:00, so the first 09:00 after it falls on the same day.
  ASSERT_TRUE(store_->add(job, "morning", project_, true, std::nullopt, stamp("2024-05-01T00:00:00Z")));
  // 09:00 at +02:00 is 07:00 UTC.
  auto east = automations(2 * 3600);
  EXPECT_FALSE(*east->claim(at("2024-05-01T06:59:59Z")));
  auto claimed = east->claim(at("2024-05-01T07:00:00Z"));
  ASSERT_TRUE(claimed && *claimed);
}

TEST_F(CronAutomationsTest, WhetherWorkRemainsLooksAtTheSessionsJobsOnly) {
  auto a = automations();
  // Due and enabled, but in the project file, which `has_scheduled` does not read.
  add_project_job(project_, "2024-05-01T09:00:00Z");
  EXPECT_FALSE(a->has_scheduled(at("2024-05-01T09:00:00Z")));
  auto job =
      store_->add(every_minute(), "p", project_, true, stamp("2024-05-01T10:00:00Z"), stamp("2024-05-01T09:00:00Z"));
  ASSERT_TRUE(job);
  // The expiry must lie strictly after the given time: at 09:59:59 the 10:00:00 expiry still
  // counts, at 10:00:00 it no longer does.
  EXPECT_TRUE(a->has_scheduled(at("2024-05-01T09:59:59Z")));
  EXPECT_FALSE(a->has_scheduled(at("2024-05-01T10:00:00Z"))) << "expired at the given time";
  ASSERT_TRUE(store_->set_enabled(job->id, false, stamp("2024-05-01T09:00:00Z")));
  EXPECT_FALSE(a->has_scheduled(at("2024-05-01T09:30:00Z")));
  ASSERT_TRUE(store_->set_enabled(job->id, true, stamp("2024-05-01T09:00:00Z")));
  // Unwinding destroys the guard while an exception is in flight, which poisons the store. It
  // stays unreadable afterwards, so this step comes last.
  try {
    auto held = store_->lock_jobs();
    throw std::runtime_error("died holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(a->has_scheduled(at("2024-05-01T09:30:00Z"))) << "an unreadable store counts as nothing scheduled";
  // The same failure that `has_scheduled` turns into false comes back from `claim` as the store's
  // error text.
  auto refused = a->claim(at("2024-05-01T09:30:00Z"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cron store lock poisoned");
}

// The unlocked read only picks a candidate: a job removed before the lock is taken is the
// store's not-found error.
TEST_F(CronAutomationsTest, AJobRemovedBeforeTheLockedReadIsNotFound) {
  const std::string id = add_project_job(project_, "2024-05-01T09:00:00Z");
  // Stops the claimer between its unlocked read, which still sees the job, and its second read
  // under the lock.
  std::optional<StoreLock> held(*StoreLock::acquire(project_file()));
  auto a = automations();
  std::expected<std::optional<AutomationRun>, std::string> claimed;
  std::thread claimer([&] { claimed = a->claim(at("2024-05-01T09:05:00Z")); });
  // A waiter on the lock file proves that the unlocked read is over, since `claim` picks its
  // candidate before it asks for the lock.
  ASSERT_TRUE(
      dovek_testing::wait_until([&] { return lock_waiters(dovek_cron::store::lock_path(project_file())) == 1; }));
  auto store = CronStore::load(project_file());
  // Allowed without taking the lock again, because this thread already holds it.
  ASSERT_TRUE(store && store->remove(id) && store->save());
  held.reset();
  // The claimer writes `claimed`, so it may be read only after the join.
  claimer.join();
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), "cron job not found: " + id);
}

// A due job of the file whose id no operation can reach is reported as the store reports such an
// id, not passed over as if nothing were due; a malformed id is reported the same way.
TEST_F(CronAutomationsTest, ADueJobWithABadIdIsTheStoresInvalidIdError) {
  for (std::string bad : {"", "ABCDEF12"}) {
    add_project_job(project_, "2024-05-01T09:00:00Z");
    {
      auto lock = StoreLock::acquire(project_file());
      auto store = CronStore::load(project_file());
      ASSERT_TRUE(lock && store);
      // The store chooses the ids of added jobs, so a bad one has to be written over a good one
      // and saved.
      store->jobs()[0].id = bad;
      ASSERT_TRUE(store->save());
    }
    auto claimed = automations()->claim(at("2024-05-01T09:05:00Z"));
    ASSERT_FALSE(claimed) << bad;
    EXPECT_EQ(claimed.error(), "invalid cron job id: " + bad);
    // Otherwise the next round's new job would come second, and the previous bad id would be
    // reported again.
    fs::remove(project_file());
  }
}

// The session's timer claims under a lock that every turn start needs: while another process
// holds the project file's lock it claims nothing at once, and the job stays due for a later tick.
TEST_F(CronAutomationsTest, AClaimThatMayNotWaitSkipsALockHeldElsewhere) {
  const std::string id = add_project_job(project_, "2024-05-01T09:00:00Z");
  std::optional<StoreLock> held(*StoreLock::acquire(project_file()));
  auto a = automations();
  auto skipped = a->claim(at("2024-05-01T09:05:00Z"), dovek_runtime::automations::LockWait::Skip);
  // A lock held elsewhere is a success without a run, not an error.
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  held.reset();
  // The same instant works now: the skipped claim returned before it could mark the job as
  // started.
  auto claimed = a->claim(at("2024-05-01T09:05:00Z"), dovek_runtime::automations::LockWait::Skip);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->job_id, id);
}

// Two processes that both saw the job due: the one that takes the lock first claims it, the
// other finds it started and claims nothing.
TEST_F(CronAutomationsTest, OfTwoRacingRunnersOneClaimsTheJob) {
  add_project_job(project_, "2024-05-01T09:00:00Z", /*recurring=*/false);
  const fs::path lock = dovek_cron::store::lock_path(project_file());
  std::optional<StoreLock> held(*StoreLock::acquire(project_file()));
  std::vector<pid_t> runners;
  for (int i = 0; i < 2; ++i) {
    pid_t child = ::fork();
    // The child leaves through `_exit`, so it runs none of the copied fixture's cleanup and
    // reports no test results. Its exit code is 2 for an error, 10 for a claimed run and 11 for
    // none.
    if (child == 0) {
      auto claimed = automations()->claim(at("2024-05-01T09:05:00Z"));
      ::_exit(!claimed ? 2 : *claimed ? 10 : 11);
    }
    runners.push_back(child);
  }
  // Both children must be past their unlocked read before the lock is let go. Otherwise the later
  // one might simply see a started job, and the second check under the lock would go untested.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return lock_waiters(lock) == 2; })) << "both read the job as due";
  held.reset();
  std::vector<int> codes;
  for (pid_t r : runners) {
    int status = 0;
    ASSERT_EQ(::waitpid(r, &status, 0), r);
    ASSERT_TRUE(WIFEXITED(status));
    codes.push_back(WEXITSTATUS(status));
  }
  // Either child may win the lock, so the codes are compared without regard to order.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{10, 11}));
  auto store = CronStore::load(project_file());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->jobs()[0].run_count, 1u);
}

// A run that outlasts its interval: while its claim is held, another runner of the same file finds
// the job not due however many fire times pass, and runs the jobs after it instead; once the end
// is recorded, the job is due again from there.
TEST_F(CronAutomationsTest, AJobWhoseRunIsStillGoingOnIsNotClaimedAgain) {
  const std::string slow = add_project_job(project_, "2024-05-01T09:00:00Z");
  auto first = automations();
  auto second = automations();
  // `running` keeps the claim alive: the job stays taken for as long as this value holds the run.
  auto running = first->claim(at("2024-05-01T09:05:00Z"));
  ASSERT_TRUE(running && *running) << (running ? "nothing" : running.error());
  EXPECT_EQ((*running)->job_id, slow);

  for (auto when : {"2024-05-01T09:06:00Z", "2024-05-01T09:30:00Z"}) {
    // The runner that made the claim is refused as well, not just the other one.
    for (auto* runner : {first.get(), second.get()}) {
      auto again = runner->claim(at(when));
      ASSERT_TRUE(again) << again.error();
      EXPECT_FALSE(*again) << when;
    }
  }
  // Added after the slow job and so behind it in the file: the search has to step over the held
  // job to reach this one.
  const std::string quick = add_project_job(project_, "2024-05-01T09:00:00Z", /*recurring=*/false);
  auto next = second->claim(at("2024-05-01T09:30:00Z"));
  ASSERT_TRUE(next && *next) << (next ? "nothing" : next.error());
  EXPECT_EQ((*next)->job_id, quick) << "the running job does not hold up the ones after it";
  ASSERT_TRUE(second->finish(**next, std::nullopt, at("2024-05-01T09:30:10Z")));

  // The end is recorded before the claim is let go. The other way round, a runner could find the
  // job free but unfinished and start it again.
  ASSERT_TRUE(first->finish(**running, std::nullopt, at("2024-05-01T09:31:30Z")));
  running->reset();
  auto store = CronStore::load(project_file());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->jobs()[0].run_count, 1u);
  // One skip for each whole minute from 09:06 to 09:31, both included: 31 - 6 + 1 = 26.
  EXPECT_EQ(store->jobs()[0].skip_count, 26u) << "09:06 to 09:31 passed while it ran";
  // The next whole minute after the end at 09:31:30 is 09:32:00, so 09:31:50 is still too early.
  auto early = second->claim(at("2024-05-01T09:31:50Z"));
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "due from the end of the run";
  auto later = second->claim(at("2024-05-01T09:32:00Z"));
  ASSERT_TRUE(later && *later) << (later ? "nothing" : later.error());
  EXPECT_EQ((*later)->job_id, slow);
}

// A runner killed during a run never records its end: its claim goes with its process, and the
// job is due again by its schedule, counted from that run's start.
TEST_F(CronAutomationsTest, AClaimWhoseRunnerWasKilledIsTakenOverBySchedule) {
  const std::string id = add_project_job(project_, "2024-05-01T09:00:00Z");
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    auto claimed = automations()->claim(at("2024-05-01T09:05:00Z"));
    if (!claimed || !*claimed) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  auto started = [&] {
    // Reads without the lock while the child may be writing. A failed load or an empty list just
    // means another try.
    auto store = CronStore::load(project_file());
    return store && !store->jobs().empty() && store->jobs()[0].run_count == 1;
  };
  ASSERT_TRUE(dovek_testing::wait_until(started));
  auto other = automations();
  // Five fire times have passed since 09:05, so the schedule alone would make the job due; the
  // living runner's claim is what prevents it.
  auto meanwhile = other->claim(at("2024-05-01T09:10:00Z"));
  ASSERT_TRUE(meanwhile) << meanwhile.error();
  EXPECT_FALSE(*meanwhile) << "its runner is still at it";
  // SIGKILL cannot be caught, so the child records no end and runs no cleanup. Waiting for it
  // below makes sure the process is gone before the next claim.
  ASSERT_EQ(::kill(runner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Earlier than the 09:10 attempt, which is fine because that attempt changed nothing in the
  // file. The dead run started at 09:05:00, so the next fire time is 09:06:00.
  auto early = other->claim(at("2024-05-01T09:05:30Z"));
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "not before its next fire time after the dead run's start";
  // The very instant that was refused before; the difference is that the claim's holder is dead.
  auto taken = other->claim(at("2024-05-01T09:10:00Z"));
  ASSERT_TRUE(taken && *taken) << (taken ? "nothing" : taken.error());
  EXPECT_EQ((*taken)->job_id, id);
  ASSERT_TRUE(other->finish(**taken, std::nullopt, at("2024-05-01T09:10:20Z")));
  auto store = CronStore::load(project_file());
  ASSERT_TRUE(store);
  // The killed run's start stays counted next to the one that took over.
  EXPECT_EQ(store->jobs()[0].run_count, 2u);
  EXPECT_TRUE(store->jobs()[0].last_success_at);
}

TEST_F(CronAutomationsTest, AClearedSessionsJobsMoveToTheNewSession) {
  auto cleared_store = std::make_shared<SessionCronStore>();
  auto cleared = std::make_shared<CronAutomations>(paths_, project_, cleared_store, 0);
  ASSERT_TRUE(
      cleared_store->add(every_minute(), "carried", project_, true, std::nullopt, stamp("2024-05-01T09:00:00Z")));
  auto a = automations();
  ASSERT_TRUE(a->adopt(*cleared));
  // Moved, not copied: a job left behind could be started from both sessions.
  EXPECT_TRUE(cleared_store->jobs()->empty());
  // The carried job keeps its schedule: created at 09:00:00, it is due a minute later in its new
  // store.
  auto claimed = a->claim(at("2024-05-01T09:01:00Z"));
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->prompt, "carried");
}

}  // namespace
}  // namespace dovek_runtime::automations
