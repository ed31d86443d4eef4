#include "memory/runtime.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "log/log.h"
#include "memory/search.h"
#include "testing/temp_home.h"

namespace dovek_memory::runtime {
namespace {

namespace fs = std::filesystem;

search::MemoryFileWindow window(std::string path, std::vector<search::WindowLine> lines) {
  search::MemoryFileWindow w{.path = std::move(path)};
  for (const auto& l : lines) w.content += l.display + "\n";
  w.lines = std::move(lines);
  return w;
}

class MemoryRuntimeTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  std::shared_ptr<MemoryRuntime> runtime(std::optional<fs::path> workspace, MemoryPolicy policy = {true, true, true}) {
    return MemoryRuntime::new_with_policy(policy, paths(), std::move(workspace));
  }
};

TEST_F(MemoryRuntimeTest, TheStoreIsMadeOnceForTheWorkspace) {
  fs::path work = home() / "work";
  fs::create_directories(work);
  auto rt = runtime(work, {true, false, false});
  const store::MemoryStore* first = nullptr;
  std::vector<std::thread> threads;
  std::vector<const store::MemoryStore*> seen(4);
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &rt->store(); });
  for (auto& t : threads) t.join();
  first = &rt->store();
  for (auto* s : seen) EXPECT_EQ(s, first);
  ASSERT_TRUE(first->project());
  EXPECT_EQ(first->project(), identity::ProjectMemoryIdentity::resolve(work));
  EXPECT_FALSE(first->explicit_writes());
  EXPECT_EQ(first->root(), state_root());

  // Becoming a repository later changes nothing for this runtime.
  fs::create_directories(work / ".git");
  EXPECT_EQ(&rt->store(), first);
}

TEST_F(MemoryRuntimeTest, WithoutAWorkspaceOrIdentityTheStoreIsGlobalOnly) {
  struct Case {
    std::optional<fs::path> workspace;
    dovek_log::Event warning;
  };
  const Case cases[] = {
      {std::nullopt,
       {dovek_log::Level::Warn,
        "dovek_memory::runtime",
        "working directory unavailable; memory will use global scope only",
        {}}},
      {home() / "gone",
       {dovek_log::Level::Warn,
        "dovek_memory::runtime",
        "project memory identity unavailable; memory will use global scope only",
        {{"error", "No such file or directory (os error 2)"}}}},
  };
  for (const auto& c : cases) {
    dovek_log::Capture capture;
    auto rt = runtime(c.workspace);
    EXPECT_TRUE(capture.events().empty());
    const auto& s = rt->store();
    (void)rt->store();
    EXPECT_EQ(capture.events(), std::vector<dovek_log::Event>{c.warning});
    EXPECT_FALSE(s.project());
    EXPECT_EQ(s.scope_paths(MemoryScope::Project).error().message(),
              "project memory is unavailable for this working directory");
    EXPECT_TRUE(s.scope_paths(MemoryScope::Global));
  }
}

TEST_F(MemoryRuntimeTest, AProcessWhoseDirectoryWasRemovedHasNoWorkspace) {
  fs::path doomed = home() / "doomed";
  fs::create_directories(doomed);
  auto p = paths();
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    bool ok = ::chdir(doomed.c_str()) == 0 && ::rmdir(doomed.c_str()) == 0;
    auto rt = MemoryRuntime::for_process({}, p);
    ok = ok && !rt->workspace() && !rt->store().project();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(MemoryRuntime::for_process({}, p)->workspace(), fs::current_path());
}

TEST_F(MemoryRuntimeTest, ADerivedRuntimeSharesTheSwitchesOnly) {
  fs::path a = home() / "a", b = home() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  auto parent = runtime(a, {true, false, true});
  parent->record_file_read_grants(window("MEMORY.md", {{"1: x", "x"}}));
  auto derived = parent->for_workspace(b);
  EXPECT_TRUE(derived->use_memories());
  EXPECT_FALSE(derived->generate_memories());
  EXPECT_TRUE(derived->explicit_writes());
  parent->set_use_memories(false);
  derived->set_generate_memories(true);
  EXPECT_FALSE(derived->use_memories());
  EXPECT_TRUE(parent->generate_memories());
  EXPECT_EQ(derived->grant({"MEMORY.md", "1: x"}), std::nullopt);
  EXPECT_EQ(derived->store().project(), identity::ProjectMemoryIdentity::resolve(b));
  EXPECT_NE(derived->store().project(), parent->store().project());
}

TEST_F(MemoryRuntimeTest, ReadGrantsBecomeAmbiguousForGood) {
  auto rt = runtime(std::nullopt);
  const DeleteGrant key{"raw/n.md", "3: a fact"};
  EXPECT_EQ(rt->grant(key), std::nullopt);
  rt->record_file_read_grants(window("raw/n.md", {{"3: a fact", "a fact"}, {"4: b", "b"}}));
  rt->record_file_read_grants(window("raw/n.md", {{"3: a fact", "a fact"}}));
  auto one = rt->grant(key);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->text, "a fact");
  EXPECT_FALSE((*one)->interrupted);
  EXPECT_EQ(rt->grant({"raw/n.md", "4: b"}).value()->text, "b");
  // The same displayed line standing for another text in a later read.
  rt->record_file_read_grants(window("raw/n.md", {{"3: a fact", "a fact, changed"}}));
  rt->record_file_read_grants(window("raw/n.md", {{"3: a fact", "a fact"}}));
  auto ambiguous = rt->grant(key);
  ASSERT_TRUE(ambiguous);
  EXPECT_FALSE(*ambiguous);
  // Keys are both strings, byte for byte.
  EXPECT_EQ(rt->grant({"raw/n.md", "3: a fact "}), std::nullopt);
  EXPECT_EQ(rt->grant({"3: a fact", "raw/n.md"}), std::nullopt);
}

TEST_F(MemoryRuntimeTest, SearchGrantsNeedADeletionUnit) {
  auto rt = runtime(std::nullopt);
  search::MemorySearchResult with_unit{.path = "MEMORY.md", .text = "- tabs", .deletion_unit = "- tabs\n  always"};
  search::MemorySearchResult without{.path = "MEMORY.md", .text = "# Project Memory"};
  dovek_log::Capture capture;
  const search::MemorySearchResult results[] = {with_unit, without};
  rt->record_search_grants(results);
  EXPECT_EQ(rt->grant({"MEMORY.md", "- tabs\n  always"}).value()->text, "- tabs\n  always");
  EXPECT_EQ(rt->grant({"MEMORY.md", "# Project Memory"}), std::nullopt);
  EXPECT_EQ(rt->grant({"MEMORY.md", "- tabs"}), std::nullopt);
  rt->record_file_read_grants(window("MEMORY.md", {{"1: # Project Memory", "# Project Memory"}}));
  const std::vector<dovek_log::Event> logged = {
      {dovek_log::Level::Debug,
       "dovek_memory::runtime",
       "memory search completed",
       {{"operation", "memory_search"}, {"result_count", "2"}, {"result_category", "success"}}},
      {dovek_log::Level::Debug,
       "dovek_memory::runtime",
       "memory read completed",
       {{"operation", "memory_get"}, {"output_bytes", "20"}, {"result_category", "success"}}},
  };
  EXPECT_EQ(capture.events(), logged);
}

}  // namespace
}  // namespace dovek_memory::runtime
