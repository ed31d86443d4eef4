/*
 * Drives a memory runtime against a temporary home: how its store comes to be, what a derived
 * runtime shares, how shown text becomes a deletion grant, and how that grant is then spent,
 * marked or kept. Some tests record windows built by hand, which need no files behind them; others
 * go through a real search or read of the runtime's own store. A deletion is judged by its counts
 * or error text, by what is left in MEMORY.md and by the state of the grant afterwards. Log events
 * and error messages are compared word for word, so a changed wording fails here.
 */
#include "memory/runtime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

#include "log/log.h"
#include "memory/search.h"
#include "memory/store/curated.h"
#include "testing/file_size_limit.h"
#include "testing/temp_home.h"

namespace dovek_memory::runtime {
namespace {

namespace fs = std::filesystem;

// Builds a read window without touching the disk. The content has the shape a real read gives,
// display lines with a newline after each, so sizes can be predicted: the one line "1: # Project
// Memory" makes 19 + 1 = 20 bytes.
search::MemoryFileWindow window(std::string path, std::vector<search::WindowLine> lines) {
  search::MemoryFileWindow w{.path = std::move(path)};
  // Must run before the move below takes the lines away.
  for (const auto& l : lines) w.content += l.display + "\n";
  w.lines = std::move(lines);
  return w;
}

class MemoryRuntimeTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  // The policy's values stand in the order use, generate, explicit writes; by default all three
  // are on.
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
  // Four threads race for the first call, which makes the store. Each writes an element of its own
  // in a vector sized beforehand, and the joins come before anything reads it.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &rt->store(); });
  for (auto& t : threads) t.join();
  first = &rt->store();
  for (auto* s : seen) EXPECT_EQ(s, first);
  // A plain directory has a project identity too; it need not be a repository.
  ASSERT_TRUE(first->project());
  EXPECT_EQ(first->project(), identity::ProjectMemoryIdentity::resolve(work));
  EXPECT_FALSE(first->explicit_writes());
  EXPECT_EQ(first->root(), state_root());

  // Becoming a repository later changes nothing for this runtime.
  fs::create_directories(work / ".git");
  EXPECT_EQ(&rt->store(), first);
}

// Two ways to end up without a project: no working directory at all, and one that does not exist.
// They differ in the warning, and both must leave the global scope usable.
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
    // Making the runtime logs nothing; the warning belongs to the first use of the store.
    EXPECT_TRUE(capture.events().empty());
    // The first call makes the store and warns. The second must add nothing, which the comparison
    // with a list of exactly one event checks.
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
  // The working directory belongs to the whole process, so a child gives up its own while the test
  // process keeps the one compared at the end.
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The child must not return into the test runner. It leaves through _exit with its verdict as
  // the status, 0 for success, which skips the exit handlers and destructors it inherited.
  if (child == 0) {
    dovek_log::Capture quiet;
    bool ok = ::chdir(doomed.c_str()) == 0 && ::rmdir(doomed.c_str()) == 0;
    auto rt = MemoryRuntime::for_process({}, p);
    ok = ok && !rt->workspace() && !rt->store().project();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so a crash fails the test as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(MemoryRuntime::for_process({}, p)->workspace(), fs::current_path());
}

TEST_F(MemoryRuntimeTest, ADerivedRuntimeSharesTheSwitchesOnly) {
  fs::path a = home() / "a", b = home() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  auto parent = runtime(a, {true, false, true});
  // Recorded before the derivation, so its absence from the derived runtime below shows that
  // grants are not carried over.
  parent->record_file_read_grants(window("MEMORY.md", {{"1: x", "x"}}));
  auto derived = parent->for_workspace(b);
  EXPECT_TRUE(derived->use_memories());
  EXPECT_FALSE(derived->generate_memories());
  EXPECT_TRUE(derived->explicit_writes());
  // One change from each side: the parent's must reach the derived runtime and the derived
  // runtime's must reach the parent.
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
  // Showing the same key for the same text again is harmless: the grant stays usable.
  rt->record_file_read_grants(window("raw/n.md", {{"3: a fact", "a fact"}}));
  auto one = rt->grant(key);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->text, "a fact");
  EXPECT_FALSE((*one)->interrupted);
  EXPECT_EQ(rt->grant({"raw/n.md", "4: b"}).value()->text, "b");
  // The same displayed line standing for another text in a later read.
  rt->record_file_read_grants(window("raw/n.md", {{"3: a fact", "a fact, changed"}}));
  // Going back to the first text does not bring the grant back; once two texts were seen, the key
  // stays ambiguous.
  rt->record_file_read_grants(window("raw/n.md", {{"3: a fact", "a fact"}}));
  auto ambiguous = rt->grant(key);
  // The outer optional is set because the key is known; the inner one is empty because it no
  // longer stands for one text.
  ASSERT_TRUE(ambiguous);
  EXPECT_FALSE(*ambiguous);
  // Keys are both strings, byte for byte.
  EXPECT_EQ(rt->grant({"raw/n.md", "3: a fact "}), std::nullopt);
  EXPECT_EQ(rt->grant({"3: a fact", "raw/n.md"}), std::nullopt);
}

TEST_F(MemoryRuntimeTest, SearchGrantsNeedADeletionUnit) {
  auto rt = runtime(std::nullopt);
  // The result shows one line of a two-line block. The grant's key is the whole block, so the
  // shown line "- tabs" alone names nothing.
  search::MemorySearchResult with_unit{.path = "MEMORY.md", .text = "- tabs", .deletion_unit = "- tabs\n  always"};
  search::MemorySearchResult without{.path = "MEMORY.md", .text = "# Project Memory"};
  dovek_log::Capture capture;
  const search::MemorySearchResult results[] = {with_unit, without};
  rt->record_search_grants(results);
  EXPECT_EQ(rt->grant({"MEMORY.md", "- tabs\n  always"}).value()->text, "- tabs\n  always");
  EXPECT_EQ(rt->grant({"MEMORY.md", "# Project Memory"}), std::nullopt);
  EXPECT_EQ(rt->grant({"MEMORY.md", "- tabs"}), std::nullopt);
  // The refusal falls between the two recordings and leaves no event, as the exact list below
  // requires.
  EXPECT_TRUE(rt->delete_granted("MEMORY.md", "# Project Memory").error().is<MemoryError::DeleteNotGranted>());
  rt->record_file_read_grants(window("MEMORY.md", {{"1: # Project Memory", "# Project Memory"}}));
  // The result count is 2 although one result gave a grant: it counts what was shown, not what may
  // be deleted.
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

// Expected both for a key without a grant and for a runtime whose policy forbids explicit writes.
constexpr const char* kNotGranted = "memory entry was not returned by memory_search or memory_get in this process";

class DeleteGrantedTest : public MemoryRuntimeTest {
 protected:
  // A global MEMORY.md with two pinned entries, found through the runtime's own store.
  std::shared_ptr<MemoryRuntime> with_memory(MemoryPolicy policy = {true, true, true}) {
    auto rt = runtime(home(), policy);
    for (const char* entry : {"use tabs in make files", "prefer short names"}) {
      EXPECT_TRUE(store::curated::append_pinned(rt->store(), MemoryScope::Global, entry));
    }
    return rt;
  }
  std::string memory_file() const { return dovek_testing::read_file(state_root() / "memories" / "MEMORY.md"); }
};

using dovek_testing::FileSizeLimit;

TEST_F(DeleteGrantedTest, AnInterruptedDeletionIsCompletedThroughItsGrant) {
  auto rt = runtime(home());
  // This entry stays in MEMORY.md after the other is removed, so the rewritten file still exceeds
  // the 4,096-byte limit set below and its write fails.
  const std::string big(6000, 'p');
  for (const std::string& entry : {big, std::string("use tabs")}) {
    ASSERT_TRUE(store::curated::append_pinned(rt->store(), MemoryScope::Global, entry));
  }
  auto found = search::search(rt->store(), "tabs", MemoryScope::Global, 25);
  ASSERT_TRUE(found && found->size() == 1);
  rt->record_search_grants(*found);
  const DeleteGrant key{found->front().path, *found->front().deletion_unit};
  {
    // The plan is written, then MEMORY.md cannot be.
    FileSizeLimit limit(4096);
    auto cut = rt->delete_granted(key.path, key.exact_text);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "memory deletion was interrupted: File too large (os error 27)");
  }
  // The failed call keeps the grant and marks it, and the entry is still in the file.
  EXPECT_TRUE(rt->grant(key).value()->interrupted);
  EXPECT_NE(memory_file().find("use tabs"), std::string::npos);

  // The limit ended with the block above, so the same call can now finish the pending deletion.
  auto done = rt->delete_granted(key.path, key.exact_text);
  ASSERT_TRUE(done) << done.error().message();
  // The completed deletion reports the same counts as one that was not interrupted.
  EXPECT_EQ(*done, (forget::ForgetCounts{1, 0}));
  EXPECT_EQ(memory_file().find("use tabs"), std::string::npos);
  EXPECT_NE(memory_file().find(big), std::string::npos);
  EXPECT_EQ(rt->grant(key), std::nullopt);
}

TEST_F(DeleteGrantedTest, ASearchResultIsForgottenOnceAndItsGrantConsumed) {
  auto rt = with_memory();
  // The entry is already in the file, but nothing has shown it through this runtime, so there is
  // no grant to use.
  EXPECT_EQ(rt->delete_granted("MEMORY.md", "use tabs in make files\n").error().message(), kNotGranted);

  auto found = search::search(rt->store(), "tabs", std::nullopt, 25);
  ASSERT_TRUE(found && found->size() == 1) << (found ? "" : found.error().message());
  rt->record_search_grants(*found);
  const auto& r = found->front();
  ASSERT_TRUE(r.deletion_unit);

  auto counts = rt->delete_granted(r.path, *r.deletion_unit);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (forget::ForgetCounts{1, 0}));
  EXPECT_EQ(memory_file().find("use tabs"), std::string::npos);
  EXPECT_NE(memory_file().find("prefer short names"), std::string::npos);
  EXPECT_EQ(rt->grant({r.path, *r.deletion_unit}), std::nullopt);
  // The first deletion consumed the grant, so repeating the call is refused in the same way as a
  // text that was not shown.
  EXPECT_EQ(rt->delete_granted(r.path, *r.deletion_unit).error().message(), kNotGranted);
}

TEST_F(DeleteGrantedTest, AReadLineIsForgottenByItsDisplayedText) {
  auto rt = with_memory();
  auto window = search::read_memory_file(rt->store(), "MEMORY.md", 1, 100);
  ASSERT_TRUE(window) << window.error().message();
  rt->record_file_read_grants(*window);
  auto line = std::find_if(window->lines.begin(), window->lines.end(),
                           [](const search::WindowLine& l) { return l.text == "prefer short names"; });
  ASSERT_NE(line, window->lines.end());
  // The key is the display form with its line number, while the text forgotten is the bare line
  // that the grant stands for.
  auto counts = rt->delete_granted("MEMORY.md", line->display);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (forget::ForgetCounts{1, 0}));
  EXPECT_EQ(memory_file().find("prefer short names"), std::string::npos);
}

TEST_F(DeleteGrantedTest, RefusalsKeepTheGrant) {
  struct Case {
    const char* what;
    MemoryPolicy policy;
    std::vector<std::vector<search::WindowLine>> reads;  // each a read of the path
    std::string path;
    const char* error;
  };
  const std::vector<search::WindowLine> once = {{"1: x", "x"}};
  // The same display as `once` with another text behind it; reading both makes the key ambiguous.
  const std::vector<search::WindowLine> other = {{"1: x", "y"}};
  // The second row fixes the order of the checks: with writes off and an ambiguous key, the
  // ambiguity is what gets reported. In the last two rows a grant exists even for a path that is
  // no memory file, so the refusal comes from the deletion and not from recording.
  const Case cases[] = {
      {"no explicit writes", {true, true, false}, {once}, "MEMORY.md", kNotGranted},
      {"ambiguous, no explicit writes",
       {true, true, false},
       {once, other, once},
       "MEMORY.md",
       "memory entry matches more than one curated block"},
      {"ambiguous", {true, true, true}, {once, other}, "MEMORY.md", "memory entry matches more than one curated block"},
      {"outside the memories",
       {true, true, true},
       {once},
       "../x.md",
       "memory path is not a readable memory Markdown file: ../x.md"},
      {"not a memory file",
       {true, true, true},
       {once},
       "notes.md",
       "memory path is not a readable memory Markdown file: notes.md"},
  };
  for (const auto& c : cases) {
    auto rt = runtime(home(), c.policy);
    for (const auto& lines : c.reads) rt->record_file_read_grants(window(c.path, lines));
    const auto before = rt->grant({c.path, "1: x"});
    auto r = rt->delete_granted(c.path, "1: x");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    auto after = rt->grant({c.path, "1: x"});
    ASSERT_TRUE(after) << c.what;
    // Compares whether the grant still holds a text: a usable one must stay usable and an
    // ambiguous one ambiguous.
    EXPECT_EQ(after->has_value(), before->has_value()) << c.what;
  }
}

}  // namespace
}  // namespace dovek_memory::runtime
