// The memory tools through the registry's call frame, over a real memory runtime in a temporary
// state root.
#include <gtest/gtest.h>

#include <atomic>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-tools/builtin/dispatch_testing.h"
#include "dovek-tools/service/memory_tools/tools.h"
#include "formats/record.h"
#include "memory/runtime.h"
#include "memory/search.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"

namespace dovek_tools::memory_tools {
namespace {

namespace fs = std::filesystem;
using dispatch_testing::json;
using dovek_memory::runtime::MemoryPolicy;
using dovek_memory::runtime::MemoryRuntime;

struct Row {
  std::string tool, args, text;
  bool error;
};

// A test calls use() before call() or check(), because the registry does not exist until then.
class MemoryTools : public dovek_testing::TempHomeTest {
 protected:
  // May be called again within a test: runtime and registry are replaced, while the state root,
  // and so the memory files already written, stays the same.
  void use(MemoryPolicy policy) {
    fs::create_directories(home() / "work");
    runtime =
        MemoryRuntime::new_with_policy(policy, *dovek_config::paths::Paths::from_root(state_root()), home() / "work");
    registry::ToolContext ctx;
    ctx.workspace_root = home() / "work";
    ctx.memory = runtime;
    reg = std::make_unique<registry::ToolRegistry>(dispatch_testing::registry(std::move(ctx)));
  }
  dovek_execution_contracts::outcome::ToolOutcome call(const std::string& tool, const std::string& args) {
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    return dispatch_testing::dispatch(*reg, "c1", tool, json(args), tx);
  }
  // The rows run in order on one registry, so a later row sees what an earlier one added, showed
  // or deleted. A mismatch is reported and the remaining rows still run.
  void check(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      auto out = call(row.tool, row.args);
      EXPECT_EQ(out.text(), row.text) << row.tool << " " << row.args;
      EXPECT_EQ(out.is_error, row.error) << row.tool << " " << row.args;
    }
  }
  // The file that memory_add writes to for the global scope.
  fs::path global_memory() const { return state_root() / "memories" / "MEMORY.md"; }

  std::shared_ptr<MemoryRuntime> runtime;
  std::unique_ptr<registry::ToolRegistry> reg;
};

// A missing key reads as a JSON null instead of a null pointer. The null is static because the
// function returns a reference, which has to outlive the call.
const dovek_formats::json::Value& at(const dovek_formats::json::Value& v, std::string_view key) {
  static const dovek_formats::json::Value kNull;
  const auto* found = v.find(key);
  return found ? *found : kNull;
}

const std::string kStale = std::string(dovek_memory::search::kStaleness);

TEST_F(MemoryTools, AddSearchGetAndDeleteOneEntry) {
  use({true, false, true});
  // The entry's text has no newline, while its deletion unit ends in one. The unit is the exact
  // text that memory_delete is later given.
  const std::string found = R"([
  {
    "scope": "global",
    "path": "MEMORY.md",
    "start_line": 5,
    "end_line": 5,
    "text": "Use tabs in Go files",
    "deletion_unit": "Use tabs in Go files\n",
    "staleness": ")" + kStale +
                            R"("
  }
])";
  const std::string read = R"({
  "path": "MEMORY.md",
  "start_line": 4,
  "end_line": 5,
  "content": "4: \n5: Use tabs in Go files\n",
  "truncated": true,
  "staleness": ")" + kStale +
                           R"("
})";
  // The order matters. The first delete is refused because nothing has shown the entry yet; after
  // the search and the read have shown it, the same path with the full deletion unit is accepted,
  // and the final search finds nothing. The long inputs are one byte over their limits, 8193 for
  // 8192 and 1025 for 1024. A search limit of 0 still returns one result.
  check({
      {"memory_delete", R"({"path":"MEMORY.md","exact_text":"Use tabs in Go files"})",
       "ToolCallError: memory entry was not returned by memory_search or memory_get in this process", true},
      {"memory_add", R"({"scope":"global","text":"Use tabs in Go files"})", "remembered in global memory", false},
      {"memory_add", R"({"scope":"project","text":"Build with ninja"})", "remembered in project memory", false},
      {"memory_add", R"({"scope":"global","text":"  \n "})", "ToolCallError: memory entry must not be empty", true},
      {"memory_add", R"({"scope":"global","text":")" + std::string(8193, 'x') + R"("})",
       "ToolCallError: memory entry exceeds 8192 bytes", true},
      {"memory_add", R"({"scope":"team","text":"x"})",
       "JsonError: unknown variant `team`, expected `global` or `project` at line 1 column 15", true},
      {"memory_search", R"({"query":"  "})", "ToolCallError: memory search query must not be empty", true},
      {"memory_search", R"({"query":")" + std::string(1025, 'q') + R"("})",
       "ToolCallError: memory search query exceeds 1024 bytes", true},
      {"memory_search", R"({"query":"zebra"})", "[]", false},
      {"memory_search", R"({"query":"tabs","scope":"global","limit":0})", found, false},
      {"memory_search", R"({"limit":3})", "JsonError: missing field `query` at line 1 column 11", true},
      {"memory_get", R"({"path":"MEMORY.md","start_line":4,"line_count":2})", read, false},
      {"memory_get", R"({"path":"../MEMORY.md"})",
       "ToolCallError: memory path is not a readable memory Markdown file: ../MEMORY.md", true},
      {"memory_delete", R"({"path":"MEMORY.md","exact_text":"Use tabs in Go files\n"})",
       "forgot memory entry (1 curated block, 0 raw candidates)", false},
      {"memory_search", R"({"query":"tabs"})", "[]", false},
  });
}

TEST_F(MemoryTools, EachToolTestsItsOwnSwitch) {
  // With the first switch off, search and get refuse. Delete gets past the switches to its own
  // check of what was shown, and add goes on working because it depends on the third switch.
  use({false, false, true});
  check({
      {"memory_search", R"({"query":"tabs"})", "ToolCallError: memory is disabled for this process", true},
      {"memory_get", R"({"path":"MEMORY.md"})", "ToolCallError: memory is disabled for this process", true},
      {"memory_delete", R"({"path":"MEMORY.md","exact_text":"x"})",
       "ToolCallError: memory entry was not returned by memory_search or memory_get in this process", true},
      {"memory_add", R"({"scope":"global","text":"kept"})", "remembered in global memory", false},
  });
  // The opposite setting: only the third switch is off, and now add refuses.
  use({true, true, false});
  check(
      {{"memory_add", R"({"scope":"global","text":"x"})", "ToolCallError: memory is disabled for this process", true}});
}

TEST_F(MemoryTools, SearchDropsResultsFromTheEndToFitAndGrantsOnlyThose) {
  use({true, false, true});
  // Each entry is 2611 bytes, "needle 100 " and 2600 letters, and a result carries it twice, as
  // text and as deletion unit. At over 5200 bytes a result, 25 of them come to more than 130,000
  // bytes, so some have to be dropped. Counting from 100 keeps the entries equally long.
  for (int i = 0; i < 25; ++i) {
    auto out = call("memory_add", R"({"scope":"global","text":"needle )" + std::to_string(100 + i) + " " +
                                      std::string(2600, 'a' + i % 26) + R"("})");
    ASSERT_FALSE(out.is_error) << out.text();
  }
  auto out = call("memory_search", R"({"query":"needle","limit":25})");
  ASSERT_FALSE(out.is_error) << out.text();
  EXPECT_LE(out.text().size(), kMaxResultBytes);
  auto shown = json(out.text());
  ASSERT_LT(shown.as_array().size(), 25u);
  ASSERT_GT(shown.as_array().size(), 5u);
  // The store ranks by line here: the first entries stay and the last ones go.
  const auto& last = shown.as_array().back();
  // to_json adds the quotes and escapes the trailing newline, so the unit can be put into the
  // arguments below as it is.
  std::string kept_unit = dovek_formats::to_json(at(last, "deletion_unit").as_string());
  // Rebuilt by hand, since the search result no longer contains it: the entry for i = 24 is number
  // 124, filled with the letter 'a' + 24.
  std::string dropped_unit = dovek_formats::to_json("needle 124 " + std::string(2600, 'a' + 24) + "\n");
  EXPECT_EQ(std::string(at(shown.as_array().front(), "deletion_unit").as_string()).substr(0, 10), "needle 100");
  // Both entries are in the file and both matched the query. Only the one that was still in the
  // returned text may be deleted, so the grant has to follow the cut, not the match.
  check({
      {"memory_delete", R"({"path":"MEMORY.md","exact_text":)" + dropped_unit + "}",
       "ToolCallError: memory entry was not returned by memory_search or memory_get in this process", true},
      {"memory_delete", R"({"path":"MEMORY.md","exact_text":)" + kept_unit + "}",
       "forgot memory entry (1 curated block, 0 raw candidates)", false},
  });
}

TEST_F(MemoryTools, GetKeepsWholeLinesWithinTheLimit) {
  use({true, false, true});
  // 500 lines of 200 bytes: the store's window stops near 64 KiB, and the JSON around it is more.
  std::string text = "# Memory\n\n## Pinned\n\n";
  for (int i = 0; i < 500; ++i) text += std::string(200, 'a' + i % 26) + "\n";
  text += "\n## Learned\n";
  dovek_testing::write_file(global_memory(), text);
  auto out = call("memory_get", R"({"path":"MEMORY.md","start_line":5,"line_count":500})");
  ASSERT_FALSE(out.is_error) << out.text();
  EXPECT_LE(out.text().size(), kMaxResultBytes);
  auto read = json(out.text());
  EXPECT_TRUE(at(read, "truncated").as_bool());
  std::string content(at(read, "content").as_string());
  // Stops here on empty content, because back() on an empty string is undefined.
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  auto lines = static_cast<uint64_t>(std::count(content.begin(), content.end(), '\n'));
  EXPECT_EQ(at(read, "end_line").as_u64(), 4 + lines);
  EXPECT_LT(at(read, "end_line").as_u64(), 504u);
  // Only what the JSON added beyond the limit was cut, in whole lines.
  EXPECT_GT(out.text().size(), kMaxResultBytes - 3 * 206);
}

// The strings are taken by value so that they live in the coroutine's frame while the dispatch is
// suspended. The registry and the flag are only referred to, and must outlive the task. The flag
// is set after the dispatch has finished, so it stays false for as long as the tool is waiting.
[[nodiscard]] dovek_async::Async<dovek_execution_contracts::outcome::ToolOutcome> dispatch_and_mark(
    const registry::ToolRegistry& reg, std::string tool, std::string args, std::atomic<bool>* done) {
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto dispatching = reg.dispatch("c1", tool, json(args), {}, tx);
  auto out = co_await std::move(dispatching);
  *done = true;
  co_return out;
}

// The tools' file work (and the first call's naming of the project) runs on the blocking pool:
// while the pool is busy (a slow or hung file system under the memories) the loop of the turn goes
// on serving, and the call answers once the pool is free.
TEST_F(MemoryTools, CallsRunOnTheBlockingPool) {
  use({true, false, true});
  // One call for each tool. The refused path and the refused delete are here as well, because
  // those checks also have to wait for the pool.
  const Row rows[] = {
      {"memory_add", R"({"scope":"global","text":"Use tabs in Go files"})", "remembered in global memory", false},
      {"memory_search", R"({"query":"zebra"})", "[]", false},
      {"memory_get", R"({"path":"../MEMORY.md"})",
       "ToolCallError: memory path is not a readable memory Markdown file: ../MEMORY.md", true},
      {"memory_delete", R"({"path":"MEMORY.md","exact_text":"x"})",
       "ToolCallError: memory entry was not returned by memory_search or memory_get in this process", true},
  };
  for (const auto& row : rows) {
    dovek_async::Runtime rt(1, 1);
    std::atomic<bool> done{false};
    // Declared outside the block so that the handle outlives the held pool. Waiting for it inside
    // the block would never return, since the call needs the pool that the block is holding.
    std::optional<dovek_async::TaskHandle<dovek_execution_contracts::outcome::ToolOutcome>> calling;
    {
      dovek_testing::HeldPool pool(rt);
      calling.emplace(dovek_async::spawn(rt.executor(), dispatch_and_mark(*reg, row.tool, row.args, &done)));
      // The loop takes its turns while the pool is held, and the call must not have finished
      // during them.
      EXPECT_FALSE(dovek_testing::done_after_turns(rt.loop(0), done)) << row.tool;
    }
    auto out = calling->wait();
    EXPECT_EQ(out.text(), row.text) << row.tool;
    EXPECT_EQ(out.is_error, row.error) << row.tool;
  }
  EXPECT_NE(dovek_testing::read_file(global_memory()).find("Use tabs in Go files"), std::string::npos);
}

TEST(MemoryTruncation, CutsAtTheLastWholeLineOnACharacterBoundary) {
  using dovek_memory::search::MemoryFileWindow;
  struct Case {
    std::string content;
    size_t start_line, limit;
    std::string kept;
    size_t end_line;
  } cases[] = {
      {"1: ab\n2: cd\n", 3, 11, "1: ab\n", 3},
      {"1: ab\n2: cd\n", 3, 12, "1: ab\n2: cd\n", 4},
      {"1: abcdef", 7, 5, "", 6},
      {"1: \xE2\x82\xAC\n2: x\n", 1, 5, "", 0},
      {"1: \xE2\x82\xAC\n2: x\n", 1, 7, "1: \xE2\x82\xAC\n", 1},
      {"1: a\n", 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    // Starts with two line records whatever the content, so the size check below shows that the
    // records are cut together with the text.
    MemoryFileWindow w{.path = "MEMORY.md", .content = c.content, .lines = {{"1", "a"}, {"2", "b"}}};
    w.start_line = c.start_line;
    truncate_read_to_line_boundary(w, c.limit);
    EXPECT_EQ(w.content, c.kept) << c.content << " " << c.limit;
    EXPECT_EQ(w.end_line, c.end_line) << c.content << " " << c.limit;
    EXPECT_EQ(w.lines.size(), static_cast<size_t>(std::count(c.kept.begin(), c.kept.end(), '\n')));
  }
}

}  // namespace
}  // namespace dovek_tools::memory_tools
