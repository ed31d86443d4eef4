/*
 * Tests the workspace tools from the registry down to real files, processes and pools. Most tests
 * run a tool by name in a temporary folder, either through the registry's dispatch or by building
 * the tool and passing raw argument text. Others swap the context's blocking hook for one that
 * counts, holds back or drops the work, to show where the work runs and how a call ends when it
 * never does. The registry keeps its own copy of the context, so a test that changes `ctx` has to
 * build the registry again before calling through it.
 */
#include "dovek-tools/builtin/workspace_tools.h"

#include <atomic>
#include <fstream>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "async/thread.h"
#include "dovek-tools/builtin/workspace_tools/tools.h"
#include "dovek-tools/workspace/read_file/cache.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "process/child.h"
#include "testing/held_pool.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_tools::workspace_tools {
namespace {

namespace fs = std::filesystem;
using dovek_formats::json::parse;
using registry::ToolContext;
using registry::ToolRegistry;

// One temporary folder is both the workspace and the home folder, so "~/.velmora" lies inside the
// workspace. A refusal there therefore cannot come from the path being outside of it.
class WorkspaceTools : public ::testing::Test {
 protected:
  WorkspaceTools() {
    ctx.workspace_root = dir.path();
    ctx.home = dir.path();
    ctx.state_root = dir.path() / ".velmora";
    ctx.read_file_cache = std::make_shared<read_file::ReadFileCache>(read_file::ReadFileCache::kSessionCapacity);
    ctx.shell_processes = shell_process::ShellProcessManager::for_session("s");
    fs::create_directories(dir.path() / ".velmora");
    // Gives the credential test a file whose text would match a search for "secret".
    std::ofstream(dir.path() / ".velmora" / "auth.json") << "{\"secret\":1}";
    std::ofstream(dir.path() / "notes.txt") << "hello\n";
    // Built last, because it copies `ctx` as it stands at this point.
    reg.emplace(*ToolRegistry::with_default_tools(std::make_shared<const ToolContext>(ctx)));
  }
  // Takes parsed arguments and returns the whole outcome, including touched paths and committed
  // changes. The arguments must be valid JSON, as the parse result is dereferenced unchecked.
  registry::ToolOutcome dispatch(std::string_view name, std::string_view args) {
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    return dovek_async::spawn(rt.executor(), reg->dispatch("c1", name, *parse(args), {}, tx)).wait();
  }
  // Through the call frame with the raw argument text.
  std::string call(std::string_view name, std::string args) {
    // An unknown tool name makes `at` throw, which fails the test.
    auto factory = reg->factories().at(std::string(name));
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    registry::ToolCallArtifacts artifacts("c1");
    auto tool = factory->build(reg->context(), tx, artifacts);
    auto r = dovek_async::spawn(rt.executor(), tool->call(std::move(args))).wait();
    // Success and error are flattened into one string, so a test can compare either with plain
    // text.
    return r ? *r : r.error().to_string();
  }
  // Declared first and so destroyed last, after the registry, the context and the folder.
  dovek_async::Runtime rt{2};
  dovek_testing::TempDir dir;
  ToolContext ctx;
  std::optional<ToolRegistry> reg;
};

// The arguments may be an object or an array that fills the fields by position, and unknown fields
// are ignored.
TEST_F(WorkspaceTools, ReadFileThroughTheFrame) {
  EXPECT_EQ(call("read_file", R"({"command":"notes.txt","extra":1})"), "L1: hello\n");
  EXPECT_EQ(call("read_file", R"(["notes.txt"])"), "L1: hello\n");
  EXPECT_EQ(call("read_file", "[]"),
            "JsonError: invalid length 0, expected struct ReadFileArgs with 4 elements at line 1 column 2");
  // Column 24 is the closing quote of the second "command" key, where the repeat is noticed.
  EXPECT_EQ(call("read_file", R"({"command":"a","command":"a"})"),
            "JsonError: duplicate field `command` at line 1 column 24");
  // The file does not exist, yet the limit is what gets reported: arguments are checked before the
  // path is looked up.
  EXPECT_EQ(call("read_file", R"({"command":"missing","limit":0})"),
            "ToolCallError: invalid read_file arguments: limit must be at least 1");
  // Variant names are case-sensitive. Column 37 is the closing quote of "Lines".
  EXPECT_EQ(call("read_file", R"({"command":"notes.txt","mode":"Lines"})"),
            "JsonError: unknown variant `Lines`, expected one of `lines`, `bytes`, `indentation` at line 1 column 37");
}

// The fence hides the content of the credentials file, not its folder: reading the file is an
// error, while listing the folder works.
TEST_F(WorkspaceTools, ReadOnlyToolsDoNotSeeCredentials) {
  auto read = dispatch("read_file", R"({"command":"~/.velmora/auth.json"})");
  EXPECT_TRUE(read.is_error);
  EXPECT_NE(read.text().find("credentials"), std::string::npos) << read.text();
  auto listed = dispatch("list_dir", R"({"path":"~/.velmora"})");
  EXPECT_FALSE(listed.is_error) << listed.text();
  auto grep = dispatch("grep", R"({"pattern":"secret","path":"~/.velmora"})");
  // The file does contain "secret", so an empty result shows that grep passed it over without
  // raising an error.
  EXPECT_EQ(grep.text(), "[no matches]\n");
  EXPECT_EQ(dispatch("read_file", R"({"command":"notes.txt"})").text(), "L1: hello\n");
  // The expected path is canonical because the temporary folder may itself be reached through a
  // symbolic link.
  EXPECT_EQ(dispatch("read_file", R"({"command":"notes.txt"})").touched_paths,
            std::vector<fs::path>{fs::canonical(dir.path()) / "notes.txt"});
}

// One call per group is enough to show that the factories reach the right bodies with a usable
// context.
TEST_F(WorkspaceTools, ShellAndPatchAreWired) {
  auto sh = dispatch("shell", R"({"command":"echo hi"})");
  EXPECT_FALSE(sh.is_error) << sh.text();
  EXPECT_EQ(sh.text(), "hi\nProcess exited with code 0");
  // Counts the exit code line, the last of the two lines above.
  EXPECT_EQ(sh.ui_hidden_suffix_lines, 1);
  auto patch = dispatch("apply_patch", R"({"input":"*** Begin Patch\n*** Add File: n.txt\n+x\n*** End Patch"})");
  EXPECT_EQ(patch.committed_changes, std::vector<std::string>{"A n.txt (+1 -0)"});
  // Looks for the file that the patch has just added, so the order of these calls matters.
  auto found = dispatch("find", R"({"pattern":"n.txt"})");
  EXPECT_NE(found.text().find("n.txt"), std::string::npos);
}

// The hook counts each job and runs it on a new thread, so the walks really finish and their
// answers can be checked.
TEST_F(WorkspaceTools, WalksGoToTheContextsPool) {
  auto posted = std::make_shared<std::atomic<int>>(0);
  ctx.blocking = [posted](std::function<void()> work) {
    ++*posted;
    dovek_async::spawn_thread("test-walk", [work = std::move(work)](std::stop_token) { work(); });
  };
  ctx.environment = std::make_shared<const dovek_env::Environment>(
      std::map<std::string, std::string, std::less<>>{{"PATH", "relative/bin::" + dir.path().string()}}, dir.path());
  reg.emplace(*ToolRegistry::with_default_tools(std::make_shared<const ToolContext>(ctx)));
  EXPECT_NE(dispatch("find", R"({"pattern":"notes"})").text().find("notes.txt"), std::string::npos);
  EXPECT_NE(dispatch("list_dir", "{}").text().find("notes.txt"), std::string::npos);
  // One job for find and one for list_dir; a walk run directly on the loop would leave the count
  // short.
  EXPECT_EQ(*posted, 2);
}

// rg is looked up on the context's pool, not on the loop that calls grep, along the PATH of the
// call's environment (relative and empty entries skipped); found missing, it stays missing.
TEST_F(WorkspaceTools, GrepLooksRgUpOnceOnThePool) {
  dovek_async::Runtime one(1, 1);
  ctx.blocking = [pool = one.blocking_executor()](std::function<void()> f) { dovek_async::post(pool, std::move(f)); };
  // Of the three PATH entries, one is relative and one is empty, which leaves the temporary folder
  // as the only place to search. It holds no rg yet.
  ctx.environment = std::make_shared<const dovek_env::Environment>(
      std::map<std::string, std::string, std::less<>>{{"PATH", "relative/bin::" + dir.path().string()}}, dir.path());
  // A lookup object of its own keeps the remembered miss out of the process-wide one that other
  // tests use.
  auto discovery = std::make_shared<grep::RgDiscovery>();
  // The coroutine reaches its captures through the lambda object, so the lambda has to be a named
  // local that outlives the calls.
  auto grep = [&](std::atomic<bool>* done) -> dovek_async::Async<std::string> {
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    registry::ToolCallArtifacts artifacts("c1");
    auto tool =
        grep_tool(ctx, *path_policy::PathPolicy::create(ctx.workspace_root, ctx.home), nullptr, tx, {}, discovery);
    auto r = co_await tool->call(R"({"pattern":"hello"})");
    *done = true;
    co_return r ? *r : r.error().to_string();
  };
  const std::string missing =
      "ToolCallError: ripgrep (rg) not found in PATH. Install via 'brew install ripgrep' or 'apt install ripgrep'.";
  std::atomic<bool> done{false};
  // Declared outside the block below, so the call can still be awaited after the pool is let go.
  std::optional<dovek_async::TaskHandle<std::string>> call;
  {
    // Keeps the pool busy until the end of this block. A call that finishes meanwhile must have
    // done its lookup on the loop.
    dovek_testing::HeldPool pool(one);
    call.emplace(dovek_async::spawn(one.loop(0).executor(), grep(&done)));
    EXPECT_FALSE(dovek_testing::done_after_turns(one.loop(0), done)) << "rg was looked up on the loop";
  }
  EXPECT_EQ(call->wait(), missing);
  // Puts a working rg into the searched folder only after the first miss. The second call still
  // reports it missing, because `discovery` remembers the answer.
  std::ofstream(dir.path() / "rg") << "#!/bin/sh\necho notes.txt\n";
  // Without the execute permission the second miss would prove nothing about the remembered
  // answer.
  fs::permissions(dir.path() / "rg", fs::perms::owner_all);
  EXPECT_EQ(dovek_async::spawn(one.loop(0).executor(), grep(&done)).wait(), missing);
}

// A PATH entry that starts with "~" is searched under the home folder of the call's environment.
TEST_F(WorkspaceTools, GrepFindsRgUnderTheHomeFolder) {
  fs::create_directories(dir.path() / "bin");
  // The script prints a fixed line whatever its arguments are, so seeing that line proves this
  // very file was run.
  std::ofstream(dir.path() / "bin" / "rg") << "#!/bin/sh\necho found under home\n";
  fs::permissions(dir.path() / "bin" / "rg", fs::perms::owner_all);
  // The search path becomes "/nowhere:" followed by the temporary folder and "/bin"; an unexpanded
  // "~" would not lead to the script.
  ctx.environment = std::make_shared<const dovek_env::Environment>(
      std::map<std::string, std::string, std::less<>>{{"PATH", "/nowhere:~/bin"}}, dir.path());
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto tool = grep_tool(ctx, *path_policy::PathPolicy::create(ctx.workspace_root, ctx.home), nullptr, tx, {},
                        std::make_shared<grep::RgDiscovery>());
  auto r = dovek_async::spawn(rt.executor(), tool->call(R"({"pattern":"hello"})")).wait();
  EXPECT_EQ(r ? *r : r.error().to_string(), "found under home\n");
}

// The caller must get an answer even if its job is destroyed without being run; otherwise it would
// wait forever. The two tools put their own words before the same reason.
TEST_F(WorkspaceTools, AWalkThePoolDropsUnrunEndsWithTheWorkerError) {
  // A pool that is stopping releases what it was handed without running it.
  ctx.blocking = [](std::function<void()>) {};
  reg.emplace(*ToolRegistry::with_default_tools(std::make_shared<const ToolContext>(ctx)));
  EXPECT_EQ(call("find", "{}"),
            "ToolCallError: search worker failed: the blocking work was dropped before it finished");
  EXPECT_EQ(call("list_dir", "{}"),
            "ToolCallError: listing worker failed: the blocking work was dropped before it finished");
}

// Takes the tool by value, so the coroutine frame keeps it alive while the call is suspended.
// `done` is a plain pointer and must outlive the call; it is set only once the result is there.
[[nodiscard]] dovek_async::Async<std::string> call_and_mark(std::shared_ptr<const mirel_core::tool::ToolDyn> tool,
                                                            std::string args, std::atomic<bool>* done) {
  auto calling = tool->call(std::move(args));
  auto r = co_await std::move(calling);
  *done = true;
  co_return r ? *r : r.error().to_string();
}

// The file tools resolve, read and write on the context's blocking pool: while the pool is busy (a
// slow or hung file system under the project) the loop of the call goes on serving, the call has
// resolved no path and written nothing, and it answers as before once the pool is free.
class PooledFileWork : public WorkspaceTools {
 protected:
  // The base constructor has already built a registry without this hook, so it is built again
  // here.
  PooledFileWork() {
    ctx.blocking = [pool = pooled.blocking_executor()](std::function<void()> work) {
      dovek_async::post(pool, std::move(work));
    };
    reg.emplace(*ToolRegistry::with_default_tools(std::make_shared<const ToolContext>(ctx)));
  }
  // Nothing keeps the pool's executor past its runtime.
  ~PooledFileWork() override {
    // `pooled` belongs to the derived class and is destroyed before the base members. The
    // registry's context and `ctx` both hold the hook with its executor, so both must let go of it
    // here.
    reg.reset();
    ctx.blocking = nullptr;
  }
  // Starts the call while the pool is held, checks that nothing has happened yet, then frees the
  // pool and compares the final text.
  void expect_waits_for_the_pool(const std::string& name, std::string args, const std::string& text) {
    SCOPED_TRACE(name);
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    registry::ToolCallArtifacts artifacts("c1");
    auto tool = reg->factories().at(name)->build(reg->context(), tx, artifacts);
    std::atomic<bool> done{false};
    std::optional<dovek_async::TaskHandle<std::string>> calling;
    {
      dovek_testing::HeldPool pool(pooled);
      calling.emplace(dovek_async::spawn(pooled.executor(), call_and_mark(tool, std::move(args), &done)));
      // Lets the loop take some turns first, so a call that did its work on the loop would have
      // had the chance to finish.
      EXPECT_FALSE(dovek_testing::done_after_turns(pooled.loop(0), done));
      // The recorder is filled when a path is resolved, so an empty list shows that even this step
      // waits for the pool.
      EXPECT_TRUE(artifacts.touched_paths()->take().empty());
      // Matters for the patch call, which would create this file. It must not exist beforehand, so
      // only one patch can be tried per test.
      EXPECT_FALSE(fs::exists(dir.path() / "n.txt"));
    }
    EXPECT_EQ(calling->wait(), text);
  }
  dovek_async::Runtime pooled{1, 1};
};

// The patch comes last, since the helper expects "n.txt" to be absent while the pool is held.
TEST_F(PooledFileWork, ReadViewAndPatch) {
  const std::string png = dovek_testing::png_image(2, 2);
  std::ofstream(dir.path() / "dot.png", std::ios::binary) << png;
  expect_waits_for_the_pool("read_file", R"({"command":"notes.txt"})", "L1: hello\n");
  expect_waits_for_the_pool("view_image", R"({"path":"dot.png"})",
                            "Viewed image: dot.png (image/png, " + std::to_string(png.size()) + " bytes)");
  expect_waits_for_the_pool("apply_patch", R"({"input":"*** Begin Patch\n*** Add File: n.txt\n+x\n*** End Patch"})",
                            "A n.txt (+1 -0)\n1 + x\n");
  // The file's content shows that the patch ran in full once the pool was free, and did not just
  // report success.
  EXPECT_EQ(dovek_testing::read_file(dir.path() / "n.txt"), "x\n");
}

// grep's root is resolved and rg started there too.
TEST_F(PooledFileWork, Grep) {
  // Needs a real rg, so the test is skipped on machines that have none in these two folders.
  if (!dovek_process::find_program("rg", "/usr/bin:/bin")) GTEST_SKIP() << "rg is not installed";
  expect_waits_for_the_pool("grep", R"({"pattern":"hello"})", fs::canonical(dir.path() / "notes.txt").string() + "\n");
}

// The same dropped job shows up in four shapes, one for each tool's own error type.
TEST_F(WorkspaceTools, FileWorkThePoolDropsUnrunEndsWithAnError) {
  ctx.blocking = [](std::function<void()>) {};
  reg.emplace(*ToolRegistry::with_default_tools(std::make_shared<const ToolContext>(ctx)));
  const std::string dropped = "the blocking work was dropped before it finished";
  // "dot.png" is never created in this test. Its row still expects the pool's reason and not a
  // missing file, which shows that the path was not touched.
  struct Case {
    std::string tool, args, text;
  } rows[] = {
      {"read_file", R"({"command":"notes.txt"})", "io error reading notes.txt: " + dropped},
      {"view_image", R"({"path":"dot.png"})", "io error reading dot.png: " + dropped},
      {"grep", R"({"pattern":"hello"})", "failed to spawn rg: " + dropped},
      {"apply_patch", R"({"input":"*** Begin Patch\n*** Add File: n.txt\n+x\n*** End Patch"})", "error: " + dropped},
  };
  for (const auto& row : rows) EXPECT_EQ(call(row.tool, row.args), "ToolCallError: " + row.text) << row.tool;
  // A dropped patch must leave nothing behind on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "n.txt"));
}

}  // namespace
}  // namespace dovek_tools::workspace_tools
