#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "memory/files.h"
#include "memory/forget.h"
#include "memory/lock.h"
#include "memory/raw_files.h"
#include "memory/state.h"
#include "memory/store.h"
#include "memory/store/raw_files.h"
#include "testing/file_size_limit.h"
#include "testing/temp_home.h"

namespace dovek_memory::forget {
namespace {

namespace fs = std::filesystem;
using raw::RawMemoryNote;

using dovek_testing::read_file;
using dovek_testing::write_file;

using dovek_testing::FileSizeLimit;

// A MEMORY.md larger than every other file a deletion writes makes its last step fail.
constexpr rlim_t kSmallFiles = 4096;

class ForgetTest : public dovek_testing::TempHomeTest {
 protected:
  ForgetTest() : store_(store(true)) {}

  store::MemoryStore store(bool explicit_writes) const {
    return store::MemoryStore(*dovek_config::paths::Paths::from_root(state_root()), std::nullopt, explicit_writes);
  }
  fs::path raw_dir() const { return store_.scope_paths(MemoryScope::Global)->raw_dir; }
  fs::path pending() const { return *store_.pending_forget_file(MemoryScope::Global); }
  std::string curated() const { return *store_.read_curated_text(MemoryScope::Global).value(); }

  RawMemoryNote put(std::string session, std::vector<std::string> texts) {
    raw::MemorySource source{std::move(session), 0, 10, 1700000000, std::string(64, 'e')};
    std::vector<raw::MemoryCandidate> list;
    for (auto& text : texts)
      list.push_back({raw::candidate_id(source, MemoryScope::Global, "fact", text), MemoryScope::Global, "fact", text});
    RawMemoryNote n = RawMemoryNote::create(source, MemoryScope::Global, std::move(list)).value();
    EXPECT_TRUE(store::raw_files::write_raw(store_, n));
    return n;
  }
  std::string name(const RawMemoryNote& n) const { return raw_files::raw_note_file_name(n.source).value(); }
  RawMemoryNote on_disk(const RawMemoryNote& n) const {
    return RawMemoryNote::parse(read_file(raw_dir() / name(n))).value();
  }

  // Three notes and a MEMORY.md whose topics cite some of their candidates.
  void seed(std::string_view pinned_padding = "") {
    n1_ = put("s1", {"builds use ninja", "other fact"});
    n2_ = put("s2", {"unrelated"});
    n3_ = put("s3", {"lonely fact\nsecond line"});
    const std::string a = n1_.candidates[0].id, b = n1_.candidates[1].id, c = n2_.candidates[0].id;
    ASSERT_TRUE(store_.write_curated(MemoryScope::Global,
                                     "# Memory\n\n## Pinned\n\nuse tabs\n\n" + std::string(pinned_padding) +
                                         "## Learned\n\n### Builds\nbuilds use ninja\n\nSources: " + a +
                                         "\n\n### Also\nsomething\n\nSources: " + a + ", " + c +
                                         "\n\n### Keep\nkeep\n\nSources: " + b + "\n\n"));
    ASSERT_TRUE(state::write_state(store_, state::load_or_rebuild_state(store_).value()));
  }
  std::string keep_topic() const { return "### Keep\nkeep\n\nSources: " + n1_.candidates[1].id + "\n\n"; }

  store::MemoryStore store_;
  RawMemoryNote n1_, n2_, n3_;
};

TEST_F(ForgetTest, ATopicGoesWithEveryTopicCitingItsSourcesAndTheirCandidates) {
  seed();
  EXPECT_EQ(forget_in_scope(store_, MemoryScope::Global, "builds use ninja", false).value(), (ForgetCounts{1, 1}));
  EXPECT_EQ(curated(), "# Memory\n\n## Pinned\n\nuse tabs\n\n## Learned\n\n" + keep_topic());
  EXPECT_EQ(on_disk(n1_).candidates, std::vector<raw::MemoryCandidate>{n1_.candidates[1]});
  EXPECT_EQ(on_disk(n2_), n2_);
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_FALSE(has_pending_forget(store_, MemoryScope::Global).value());
}

TEST_F(ForgetTest, WhatEachKindOfEntryRemoves) {
  struct Case {
    std::string text;
    ForgetCounts counts;
  };
  const Case cases[] = {
      {"use tabs", {1, 0}},     // a pinned block
      {"second line", {0, 1}},  // a line of a raw candidate that no topic cites
      {"other fact", {1, 1}},   // a raw candidate, and the topic citing it
      {"### Keep", {1, 1}},     // a topic by its title, and the candidate it cites
  };
  for (const auto& c : cases) {
    fs::remove_all(store_.memories_dir());
    seed();
    auto counts = forget_in_scope(store_, MemoryScope::Global, c.text, false);
    ASSERT_TRUE(counts) << c.text << ": " << counts.error().message();
    EXPECT_EQ(*counts, c.counts) << c.text;
    EXPECT_FALSE(fs::exists(pending())) << c.text;
  }
  // The title's topic cited b: the candidate went with it.
  EXPECT_EQ(on_disk(n1_).candidates, std::vector<raw::MemoryCandidate>{n1_.candidates[0]});
}

TEST_F(ForgetTest, AProjectScopeIsForgottenUnderItsOwnLock) {
  store::MemoryStore project(store_.paths(), identity::ProjectMemoryIdentity::from_canonical_root("/srv/app"), true);
  ASSERT_TRUE(project.write_curated(MemoryScope::Project, "# Memory\n\n## Pinned\n\nproject rule\n\n## Learned\n"));
  ASSERT_TRUE(project.write_curated(MemoryScope::Global, "# Memory\n\n## Pinned\n\nproject rule\n\n## Learned\n"));
  const std::string lock_name = "project-" + project.project()->key;
  {
    auto held = lock::MemoryLock::acquire(project, lock_name, 0);
    EXPECT_EQ(forget_in_scope(project, MemoryScope::Project, "project rule", false).error().message(),
              "memory lock is already held: " + lock_name);
  }
  EXPECT_EQ(forget_in_scope(project, MemoryScope::Project, "project rule", false).value(), (ForgetCounts{1, 0}));
  EXPECT_EQ(*project.read_curated_text(MemoryScope::Project).value(), "# Memory\n\n## Pinned\n\n\n## Learned\n");
  EXPECT_NE(curated().find("project rule"), std::string::npos);
}

TEST_F(ForgetTest, RefusalsChangeNothing) {
  seed();
  const std::string before = curated();
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {" \n\t", "memory entry must not be empty"},
      {std::string(8193, 'x'), "memory entry exceeds 8192 bytes"},
      {"nothing like it", "memory entry was not found"},
  };
  for (const auto& c : cases) {
    auto counts = forget_in_scope(store_, MemoryScope::Global, c.text, false);
    ASSERT_FALSE(counts) << c.text;
    EXPECT_EQ(counts.error().message(), c.error);
  }
  ASSERT_TRUE(store_.write_curated(MemoryScope::Global, "# Memory\n\n## Pinned\n\nx\n\nx\n\n## Learned\n"));
  EXPECT_TRUE(forget_in_scope(store_, MemoryScope::Global, "x", false).error().is<MemoryError::AmbiguousEntry>());
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(forget_in_scope(store(true), MemoryScope::Project, "x", false).error().message(),
            "project memory is unavailable for this working directory");
  auto held = lock::MemoryLock::acquire(store_, "global", 0);
  EXPECT_EQ(forget_in_scope(store_, MemoryScope::Global, "x", false).error().message(),
            "memory lock is already held: global");
}

TEST_F(ForgetTest, AnInterruptedDeletionIsCompletedByTheNextOne) {
  seed(std::string(6000, 'p') + "\n\n");
  {
    FileSizeLimit limit(kSmallFiles);
    auto cut = forget_in_scope(store_, MemoryScope::Global, "builds use ninja", false);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "memory deletion was interrupted: File too large (os error 27)");
  }
  const ForgetIntent plan{"builds use ninja", {n1_.candidates[0].id}, {name(n1_)}, false};
  EXPECT_EQ(read_pending_forget(read_file(pending())).value(), plan);
  EXPECT_EQ(on_disk(n1_).candidates.size(), 1u);
  EXPECT_NE(curated().find("### Builds"), std::string::npos);

  // Reads refuse the scope, or complete the deletion when the store writes explicitly.
  EXPECT_EQ(settle_pending_forget(store(false), MemoryScope::Global).error().message(),
            "memory deletion is pending for Global");
  {
    // Another entry's deletion meets the earlier one failing again: it gets the bare cause.
    FileSizeLimit limit(kSmallFiles);
    auto again = forget_in_scope(store_, MemoryScope::Global, "use tabs", false);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<MemoryError::Io>());
    EXPECT_EQ(again.error().message(), "File too large (os error 27)");
  }
  EXPECT_TRUE(fs::exists(pending()));
  // Another entry's deletion completes the pending one first, then does its own.
  EXPECT_EQ(forget_in_scope(store_, MemoryScope::Global, "use tabs", false).value(), (ForgetCounts{1, 0}));
  EXPECT_EQ(curated(), "# Memory\n\n## Pinned\n\n\n" + std::string(6000, 'p') + "\n\n## Learned\n\n" + keep_topic());
  EXPECT_FALSE(fs::exists(pending()));
  // The same grant once more: another caller completed it.
  EXPECT_EQ(forget_in_scope(store_, MemoryScope::Global, "builds use ninja", true).value(), (ForgetCounts{}));
}

TEST_F(ForgetTest, TheSameEntryAgainGetsTheCountsOfTheCompletion) {
  seed(std::string(6000, 'p') + "\n\n");
  {
    FileSizeLimit limit(kSmallFiles);
    ASSERT_FALSE(forget_in_scope(store_, MemoryScope::Global, "builds use ninja", false));
  }
  EXPECT_EQ(forget_in_scope(store_, MemoryScope::Global, "builds use ninja", true).value(), (ForgetCounts{1, 0}));
  EXPECT_EQ(curated().find("### Builds"), std::string::npos);
  EXPECT_EQ(on_disk(n1_).candidates, std::vector<raw::MemoryCandidate>{n1_.candidates[1]});
  auto state = state::read_state(store_).value();
  EXPECT_EQ(state->recent_raw_files.at("global").size(), 3u);
  EXPECT_TRUE(settle_pending_forget(store(false), MemoryScope::Global));
}

TEST_F(ForgetTest, AnyEntryAtThePendingPathIsAPendingDeletion) {
  seed();
  EXPECT_TRUE(settle_pending_forget(store(false), MemoryScope::Global));
  fs::create_symlink(state_root() / "nowhere", pending());
  EXPECT_TRUE(has_pending_forget(store_, MemoryScope::Global).value());
  EXPECT_EQ(load_pending_forget(store_, MemoryScope::Global).error().message(),
            "memory path is unsafe: " + pending().string());
  ASSERT_TRUE(remove_pending_forget_file(store_, MemoryScope::Global));
  ASSERT_TRUE(remove_pending_forget_file(store_, MemoryScope::Global));
  write_file(pending(), std::string(files::kPendingForgetLimit + 1, ' '));
  EXPECT_EQ(finish_pending_forget(store_, MemoryScope::Global).error().message(), "memory entry exceeds 1048576 bytes");
  write_file(pending(), R"({"text":"use tabs","sources":[],"files":[]})");
  EXPECT_EQ(finish_pending_forget(store_, MemoryScope::Global).error().message(),
            "missing field `remove_literal` at line 1 column 43");
  // The plan of a pinned block alone, as recorded.
  write_file(pending(), write_pending_forget({"use tabs", {}, {}, true}));
  ASSERT_TRUE(finish_pending_forget(store_, MemoryScope::Global));
  EXPECT_EQ(curated().find("use tabs"), std::string::npos);
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(ForgetTest, ADeletionKilledMidwayIsResumedOnceItsLocksAreAnHourOld) {
  seed(std::string(6000, 'p') + "\n\n");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The MEMORY.md write passes the file size limit: the process dies there, holding its locks.
    ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
    rlimit limit{kSmallFiles, kSmallFiles};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)forget_in_scope(store_, MemoryScope::Global, "builds use ninja", false);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_TRUE(fs::exists(pending()));

  // The records name a dead holder but are fresh: contended, without waiting.
  EXPECT_EQ(finish_pending_forget(store_, MemoryScope::Global).error().message(),
            "memory lock is already held: global");
  const fs::path locks = store_.memories_dir() / "locks";
  for (const char* name : {"global.lock", "state.lock"}) {
    auto record = lock::LockRecord::from_json(read_file(locks / name)).value();
    EXPECT_EQ(record.pid, static_cast<uint32_t>(child));
    record.acquired_at -= 3600;
    write_file(locks / name, record.to_json());
  }
  ASSERT_TRUE(finish_pending_forget(store_, MemoryScope::Global));
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(curated(),
            "# Memory\n\n## Pinned\n\nuse tabs\n\n" + std::string(6000, 'p') + "\n\n## Learned\n\n" + keep_topic());
  EXPECT_EQ(on_disk(n1_).candidates, std::vector<raw::MemoryCandidate>{n1_.candidates[1]});
  EXPECT_FALSE(fs::exists(locks / "global.lock"));
  EXPECT_FALSE(fs::exists(locks / "state.lock"));
}

}  // namespace
}  // namespace dovek_memory::forget
