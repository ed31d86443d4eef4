/*
 * Drives canvas previews from opening to retirement against a scripted toolchain. The fixture
 * builds a temporary workspace, a shell process manager wired to a fake launcher and a canvas
 * manager; tests write marker files into visual folders to choose how the launcher misbehaves.
 * Outcomes are read from the returned identity or error, the preview table, the shell's process
 * count and the logs the launcher appends to. Operations are awaited through the fixture's run, so
 * test bodies read as sequential code; two tests add threads that wait for a sign of progress
 * before they cancel or stop something.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "dovek-tools/workspace/canvas/preview_testing.h"
#include "formats/json_value.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_tools::canvas {
namespace {

namespace fs = std::filesystem;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_testing::read_file;
using dovek_testing::write_file;

// Distinct ids give two visuals separate entries in a table keyed by id. Copying a folder keeps
// its id, which is how a clash between folders is provoked.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Counts newline characters, so a last line without one is not counted. The fake ends each log
// record with a newline, which makes the result the number of records.
size_t count_lines(const fs::path& p) {
  std::string text = read_file(p);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Notes each request before answering, so refused requests are recorded too. A request without an
// id, meaning all canvases, is noted as "*".
class Recording final : public RecoveryCancellation {
 public:
  explicit Recording(bool fail) : fail_(fail) {}
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> cancel(std::optional<std::string> id) override {
    asked.push_back(id.value_or("*"));
    // This text must not reach the caller: cancel_recovery replaces it with its own error, and
    // StoppingGivesUpRecoveryFirst checks for that one.
    if (fail_) co_return std::unexpected(std::string("still saving"));
    co_return std::expected<void, std::string>{};
  }
  std::vector<std::string> asked;

 private:
  bool fail_;
};

// One workspace, one shell and one canvas manager per test, with real child processes behind them.
class Previews : public ::testing::Test {
 protected:
  Previews() {
    fs::create_directories(ws);
    // The initialiser of host has already made this folder through write_fake_norv; creating it
    // again changes nothing.
    fs::create_directories(home.path() / "bin");
    // The fake launcher starts through env python3, so this PATH has to lead to a Python
    // interpreter.
    shell->set_base_environment({{"PATH", "/usr/bin:/bin"}});
    shell->configure_norv(host);
    manager->set_limits({.inspect = std::chrono::seconds(15), .ready = std::chrono::seconds(2)});
  }
  // The body runs before any member is destroyed, so the runtime, the shell and the manager are
  // all still usable for the stop.
  ~Previews() override {
    // No preview server outlives its test.
    run(stop_all(manager));
  }
  // Blocks the calling thread until the operation finishes on the runtime's executor and returns
  // its value. Helper threads use it as well as the test's own thread.
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  // Makes a folder with a canvas.json, plus a marker file when mode_file is given. For example,
  // visual("flow", kA) yields the title "Flow flow" and a well-behaved launcher. The name and id
  // go into the JSON unescaped, so they must not contain quotes or backslashes.
  fs::path visual(const std::string& name, const std::string& id, const std::string& mode_file = "",
                  const std::string& mode = "") {
    fs::path dir = ws / name;
    write_file(dir / "canvas.json",
               R"({"version":2,"id":")" + id + R"(","title":"Flow )" + name + R"(","format":"canvas"})");
    if (!mode_file.empty()) write_file(dir / mode_file, mode);
    return dir;
  }
  // Without an expected id, the folder's own id is accepted; with one, a folder carrying a
  // different id is refused.
  std::expected<protocol::Identity, CanvasError> open(const fs::path& folder,
                                                      std::optional<std::string> expected = std::nullopt,
                                                      CancelToken cancel = {}) {
    auto policy = path_policy::PathPolicy::create(ws, std::nullopt);
    EXPECT_TRUE(policy);
    return run(run_canvas_command(manager, *policy, folder, std::move(expected), std::move(cancel), pool()));
  }
  // Hands blocking work to the runtime's blocking executor. The executor is captured by value, so
  // the returned function does not refer to the fixture.
  registry::BlockingPost pool() {
    return [ex = rt.blocking_executor()](std::function<void()> work) { dovek_async::post(ex, std::move(work)); };
  }
  std::optional<ProcessState::Ready> running(const std::string& id) { return run(running_preview(manager, id)); }
  // The table is passed as a parameter, so the coroutine's frame owns it, where a capture would
  // live in the lambda object. The lock is released when the coroutine ends, so the size is a
  // snapshot.
  size_t table_size() {
    return run([](std::shared_ptr<PreviewTable> t) -> dovek_async::Async<size_t> {
      auto held = co_await PreviewTable::lock(std::move(t));
      co_return held.size();
    }(manager->previews()));
  }

  // Declaration order matters: ws and host are initialised from home, and manager from shell. The
  // runtime comes last, so it is the first to go at teardown.
  dovek_testing::TempDir home;
  fs::path ws = home.path() / "ws";
  std::shared_ptr<preview_testing::FakeNorvHost> host =
      std::make_shared<preview_testing::FakeNorvHost>(preview_testing::write_fake_norv(home.path() / "bin"));
  std::shared_ptr<shell_process::ShellProcessManager> shell = shell_process::ShellProcessManager::without_session();
  std::shared_ptr<CanvasManager> manager = std::make_shared<CanvasManager>(std::nullopt, shell);
  dovek_async::Runtime rt{2};
};

// The fake logs one line per server start and puts a random token in each address. One line and an
// unchanged address therefore show that the second open reused the running server.
TEST_F(Previews, OpensOneServerPerVisualAndReusesIt) {
  auto dir = visual("flow", kA);
  auto first = open(dir);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id, kA);
  EXPECT_EQ(first->title, "Flow flow");
  EXPECT_EQ(first->path, fs::canonical(dir));
  auto ready = running(kA);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(protocol::valid_bootstrap(ready->url)) << ready->url;
  EXPECT_EQ(host->prepared, 1);

  auto again = open(dir, kA);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(count_lines(dir / ".fake-dev-starts"), 1u);
  EXPECT_EQ(running(kA)->url, ready->url);

  // The expected id is checked even though this folder's server is already running.
  auto other = open(dir, kB);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "This Canvas identity belongs to another source folder.");

  ASSERT_TRUE(run(stop_preview(manager, kA, /*cancel_recovery=*/false)));
  EXPECT_FALSE(running(kA));
  EXPECT_EQ(table_size(), 0u);
  // Stopping removed the table entry, so this open starts a second server and the log grows to two
  // lines.
  ASSERT_TRUE(open(dir));
  EXPECT_EQ(count_lines(dir / ".fake-dev-starts"), 2u);
}

// The paths cover a symlink leading outside, a plain file, a FIFO, a real folder elsewhere and a
// missing one. All give the same message, and the preparation count of 0 shows that the refusal
// comes before the toolchain is touched.
TEST_F(Previews, RefusesFoldersOutsideTheWorkspaceBeforeRunningAnything) {
  dovek_testing::TempDir outside;
  write_file(outside.path() / "v" / "canvas.json", "{}");
  fs::create_directory_symlink(outside.path() / "v", ws / "link");
  write_file(ws / "file.txt", "x");
  // Opening a FIFO for reading blocks while it has no writer, so a path check that opened this
  // entry would hang instead of failing.
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  for (const fs::path& p : {ws / "link", ws / "file.txt", ws / "fifo", outside.path() / "v", ws / "missing"}) {
    auto r = open(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "Choose a Canvas folder inside this chat's workspace.") << p;
  }
  EXPECT_EQ(host->prepared, 0);
}

// An inspect that exits cleanly with no line or with two is a metadata error. One that prints a
// good line but exits 3 is a start error, so the exit code outweighs the line. Both dev cases end
// before any address is announced.
TEST_F(Previews, InspectAndServerFailures) {
  struct Case {
    std::string mode_file, mode, error;
  } cases[] = {
      {".fake-inspect", "nothing", "This folder does not contain supported Canvas metadata."},
      {".fake-inspect", "two-lines", "This folder does not contain supported Canvas metadata."},
      {".fake-inspect", "fail", std::string(kCouldNotStart)},
      {".fake-dev", "garbage", std::string(kCouldNotStart)},
      {".fake-dev", "exit", std::string(kCouldNotStart)},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder and id, so no earlier failure can affect it: n = 0 gives "v0"
    // and an id of 32 zeros.
    auto dir = visual("v" + std::to_string(n), std::string(32, static_cast<char>('0' + n)), c.mode_file, c.mode);
    ++n;
    auto r = open(dir);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().message(), c.error) << c.mode;
  }
  // A server that ended is replaced by the next open.
  auto dir = visual("again", kB, ".fake-dev", "exit");
  EXPECT_FALSE(open(dir));
  fs::remove(dir / ".fake-dev");
  EXPECT_TRUE(open(dir));
  // The fake logs its start before it looks at the mode, so the attempt that exited at once is the
  // first of the two lines.
  EXPECT_EQ(count_lines(dir / ".fake-dev-starts"), 2u);
}

// In this mode the fake server listens but prints nothing, so the ready limit is what ends the
// open. Both counts must drop to 0: the table entry and the process itself.
TEST_F(Previews, AServerThatNeverAnnouncesItselfTimesOutAndIsStopped) {
  manager->set_limits({.inspect = std::chrono::seconds(15), .ready = std::chrono::milliseconds(700)});
  auto dir = visual("slow", kA, ".fake-dev", "never-ready");
  auto r = open(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Canvas preview did not become ready in time.");
  EXPECT_EQ(table_size(), 0u);
  EXPECT_EQ(shell->size(), 0u);
}

// An inspect that never exits is ended by its own deadline, which comes before the phase's: what
// it printed by then decides, and no process is left behind.
TEST_F(Previews, AnInspectThatNeverExitsEndsAtItsOwnDeadline) {
  // Both modes sleep for an hour, far beyond the one-second inspect limit. With nothing printed
  // the result is the metadata error; with a line printed before the deadline it is the start
  // error.
  manager->set_limits({.inspect = std::chrono::seconds(1), .ready = std::chrono::seconds(2)});
  struct Case {
    std::string mode, id, error;
  } cases[] = {
      {"hang", kA, "This folder does not contain supported Canvas metadata."},
      {"line-then-hang", kB, std::string(kCouldNotStart)},
  };
  for (const auto& c : cases) {
    auto r = open(visual("stuck-" + c.mode, c.id, ".fake-inspect", c.mode));
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().message(), c.error) << c.mode;
    EXPECT_EQ(shell->size(), 0u) << c.mode;
  }
}

TEST_F(Previews, ACopyOfARunningVisualOpensOnlyOnceTheOriginalIsGone) {
  auto original = visual("orig", kA);
  ASSERT_TRUE(open(original));
  fs::copy(original, ws / "copy", fs::copy_options::recursive);
  // The copied log already holds the original's start. Without this removal the final count would
  // be 2 instead of 1.
  fs::remove(ws / "copy" / ".fake-dev-starts");
  auto refused = open(ws / "copy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "This Canvas identity belongs to another source folder.");
  const auto old_url = running(kA)->url;

  // The original's server has not been stopped here, only its folder removed. That is enough for
  // the copy to take over the id with a new server, hence the different address.
  fs::remove_all(original);
  auto opened = open(ws / "copy");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->path, fs::canonical(ws / "copy"));
  EXPECT_NE(running(kA)->url, old_url);
  EXPECT_EQ(count_lines(ws / "copy" / ".fake-dev-starts"), 1u);
}

// An inspect stopped after it printed its line is read by that line: the preview opens.
TEST_F(Previews, AnInspectStoppedAfterItsLineIsReadByIt) {
  auto dir = visual("stopped", kA, ".fake-inspect", "line-then-hang");
  std::jthread stopper([&] {
    // The marker appears only after the line has been flushed, so the stop cannot come before the
    // output. The wait is bounded at 2000 rounds of 5 ms, about ten seconds.
    for (int i = 0; i < 2000 && !fs::exists(dir / ".fake-inspect-printed"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run(shell->stop_all());
  });
  auto r = open(dir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, kA);
  EXPECT_EQ(count_lines(dir / ".fake-dev-starts"), 1u);
}

// A cancellation during the toolchain's preparation is the toolchain's own failure; later, it
// interrupts the opening.
TEST_F(Previews, CancellingDuringAndAfterPreparation) {
  // The fixture's host never waits in prepare, so this part needs a separate host, shell and
  // manager.
  auto waiting = std::make_shared<preview_testing::FakeNorvHost>(preview_testing::write_fake_norv(home.path() / "bin"),
                                                                 /*prepare_waits=*/true);
  auto slow_shell = shell_process::ShellProcessManager::without_session();
  slow_shell->set_base_environment({{"PATH", "/usr/bin:/bin"}});
  slow_shell->configure_norv(waiting);
  auto slow = std::make_shared<CanvasManager>(std::nullopt, slow_shell);
  auto dir = visual("v", kA);
  auto policy = *path_policy::PathPolicy::create(ws, std::nullopt);

  CancelToken during;
  std::jthread canceller([&] {
    // Cancelling only once preparing is set makes the cancellation land inside prepare, not before
    // it.
    for (int i = 0; i < 2000 && !waiting->preparing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    during.cancel();
  });
  // The command gets a copy of the token while the thread cancels the original, so the test relies
  // on copies sharing one state.
  auto r = run(run_canvas_command(slow, policy, dir, std::nullopt, during, pool()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spawn failed: Toolchain preparation was cancelled.");
  EXPECT_FALSE(waiting->preparing);  // returned once the preparation stopped

  // The ready limit has to outlast the thread's wait of about ten seconds; otherwise a timeout
  // could end the open before the cancellation does.
  manager->set_limits({.inspect = std::chrono::seconds(15), .ready = std::chrono::seconds(30)});
  auto never = visual("never", kB, ".fake-dev", "never-ready");
  CancelToken later;
  std::jthread late_canceller([&] {
    // A logged start means that preparation and inspection are over and the server process is
    // running.
    for (int i = 0; i < 2000 && count_lines(never / ".fake-dev-starts") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    later.cancel();
  });
  auto interrupted = open(never, std::nullopt, later);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message(), "Opening Canvas was interrupted.");
  // The server keeps running for a later open.
  EXPECT_EQ(table_size(), 1u);
}

TEST_F(Previews, RetiringShutsEveryServerDownOverItsOwnEndpoint) {
  auto a = visual("a", kA), b = visual("b", kB);
  ASSERT_TRUE(open(a));
  ASSERT_TRUE(open(b));
  // The address must be read before retiring, since no preview is left to ask afterwards.
  const auto url = running(kA)->url;
  ASSERT_TRUE(run(retirement::retire(manager)));
  EXPECT_EQ(table_size(), 0u);
  EXPECT_EQ(shell->size(), 0u);
  auto logged = dovek_formats::json::parse(read_file(a / ".fake-shutdown.log"));
  ASSERT_TRUE(logged && logged->is_object());
  const auto& request = logged->as_object();
  EXPECT_EQ(request.at("path").as_string(), "/_velmora/canvas/shutdown");
  // The token is everything after the question mark: an address ending in "open?ab12" would give
  // "Bearer ab12".
  EXPECT_EQ(request.at("auth").as_string(), "Bearer " + url.substr(url.find('?') + 1));
  // The fake logs the Content-Length as the body, so 0 stands for an empty request body.
  EXPECT_EQ(request.at("body").dump(), "0");
  EXPECT_EQ(count_lines(b / ".fake-shutdown.log"), 1u);
  // With no previews left, retiring again succeeds.
  ASSERT_TRUE(run(retirement::retire(manager)));
}

TEST_F(Previews, ARetirementThatFailsKeepsEveryPreview) {
  auto a = visual("a", kA), b = visual("b", kB, ".fake-shutdown", "403");
  ASSERT_TRUE(open(a));
  ASSERT_TRUE(open(b));
  auto r = run(retirement::retire(manager));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Canvas could not finish saving for the update. Retry, or explicitly stop the preview.");
  // This counts entries, not live servers: a accepted its request and its server shuts down, yet
  // its entry stays because b refused.
  EXPECT_EQ(table_size(), 2u);
  EXPECT_EQ(count_lines(a / ".fake-shutdown.log"), 1u);  // both were asked

  // A preview still starting cannot be asked to stop.
  auto starting = run([](std::shared_ptr<CanvasManager> m) -> dovek_async::Async<PreviewProcess> {
    // The entry is copied out while the lock is held, because find returns a pointer into the
    // table.
    auto held = co_await PreviewTable::lock(m->previews());
    held.insert("cccccccccccccccccccccccccccccccc", 999);
    co_return *held.find("cccccccccccccccccccccccccccccccc");
  }(manager));
  EXPECT_FALSE(run(retirement::shutdown_server(manager, starting)));
}

TEST_F(Previews, StoppingGivesUpRecoveryFirst) {
  auto hook = std::make_shared<Recording>(/*fail=*/false);
  manager->set_recovery_cancellation(hook);
  ASSERT_TRUE(run(stop_preview(manager, kA, /*cancel_recovery=*/true)));
  ASSERT_TRUE(run(stop_all(manager)));
  // The hook is asked even though no preview is open, and stop_all passes no id, which is recorded
  // as "*".
  EXPECT_EQ(hook->asked, (std::vector<std::string>{kA, "*"}));

  ASSERT_TRUE(open(visual("a", kA)));
  auto refusing = std::make_shared<Recording>(/*fail=*/true);
  manager->set_recovery_cancellation(refusing);
  for (auto r : {run(stop_preview(manager, kA, true)), run(stop_all(manager))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Canvas could not finish saving for the update. Retry, or explicitly stop the preview.");
  }
  // A refused recovery cancellation ends the stop before the process is touched, so the server is
  // still ready.
  EXPECT_TRUE(running(kA));
  // The fixture's destructor calls stop_all, which the refusing hook would make fail, leaving the
  // server running.
  manager->set_recovery_cancellation(nullptr);
}

}  // namespace
}  // namespace dovek_tools::canvas
