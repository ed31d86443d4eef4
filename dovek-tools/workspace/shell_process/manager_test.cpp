#include "dovek-tools/workspace/shell_process/manager.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "log/log.h"
#include "testing/block_on.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"
#include "testing/thread_children.h"
#include "testing/wait_until.h"

namespace dovek_tools::shell_process {
namespace {

namespace fs = std::filesystem;
using dovek_execution_contracts::cancel::CancelToken;

class FakeHost : public ToolchainHost {
 public:
  explicit FakeHost(std::expected<fs::path, std::string> launcher, bool prepare_waits = false)
      : launcher_(std::move(launcher)), prepare_waits_(prepare_waits) {}
  [[nodiscard]] std::expected<fs::path, std::string> launcher() const override {
    ++launcher_calls;
    return launcher_;
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> prepare(CancelToken cancel) const override {
    if (prepare_waits_) {
      started = true;
      co_await cancel.cancelled();
      co_await dovek_async::sleep_for(std::chrono::milliseconds(50));
      finished = true;
      co_return std::unexpected(std::string("toolchain preparation cancelled"));
    }
    co_return std::expected<void, std::string>{};
  }
  mutable std::atomic<bool> started{false}, finished{false};
  mutable std::atomic<int> launcher_calls{0};

 private:
  std::expected<fs::path, std::string> launcher_;
  bool prepare_waits_;
};

class ShellManager : public ::testing::Test {
 protected:
  ShellManager() { manager->set_base_environment({{"PATH", "/usr/bin:/bin"}}); }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  LaunchRequest request(std::string command) {
    LaunchRequest r;
    r.command = std::move(command);
    r.cwd = dir.path();
    r.cancel = cancel;
    r.yield_ms = 5000;
    return r;
  }
  std::string launch_text(LaunchRequest r) {
    auto out = run(manager->launch(std::move(r)));
    return out ? out->content : "ERR " + out.error().message();
  }
  // A process that ignores the terminate signal, so that a termination sits out its grace before
  // the kill, and that writes the file "term" when the signal comes. Its id, once it runs so.
  uint64_t launch_ignoring_term(std::optional<uint64_t> timeout_secs = std::nullopt) {
    auto req = request("trap 'echo t > term' TERM; echo up; while :; do sleep 0.01; done");
    req.yield_ms = 0;
    req.timeout_secs = timeout_secs;
    auto started = run(manager->launch(std::move(req)));
    EXPECT_TRUE(started);
    EXPECT_TRUE(dovek_testing::wait_until([&] {
      auto running = manager->snapshot_running();
      return !running.empty() && !running[0].recent_output.empty();
    }));
    return started ? started->process_id : 0;
  }
  // Whether the process of launch_ignoring_term got the terminate signal.
  bool terminate_signalled() {
    return dovek_testing::wait_until([&] { return fs::exists(dir.path() / "term"); }, std::chrono::seconds(10),
                                     std::chrono::milliseconds(1));
  }

  dovek_async::Runtime rt{2};
  dovek_testing::TempDir dir;
  CancelToken cancel;
  std::shared_ptr<ShellProcessManager> manager = ShellProcessManager::for_session("s");
};

TEST_F(ShellManager, ScriptCarriesTheToolchainFolderFirstOnPath) {
  struct Case {
    std::optional<std::expected<fs::path, std::string>> launcher;
    std::string script_or_error;
  };
  const Case cases[] = {
      {std::nullopt, "make"},
      {fs::path("/a/b/bin/norv"), "export PATH=/a/b/bin:\"$PATH\"\nmake"},
      {fs::path("/a b/bin/norv"), "export PATH='/a b/bin':\"$PATH\"\nmake"},
      {std::unexpected(std::string("launcher write failed")), "spawn failed: launcher write failed"},
      {fs::path("norv"), "spawn failed: NORV launcher has no directory"},
      {fs::path("/a\xFF/norv"), "spawn failed: NORV launcher path is not UTF-8"},
      {fs::path(std::string("/a\0b/norv", 9)), "spawn failed: cannot shell-quote string containing nul byte"},
  };
  for (const auto& c : cases) {
    auto m = ShellProcessManager::for_session("s");
    if (c.launcher) m->configure_norv(std::make_shared<FakeHost>(*c.launcher));
    auto spec = m->command(request("make"));
    std::string got = spec ? spec->args.at(1) : spec.error().message();
    EXPECT_EQ(got, c.script_or_error);
    if (spec) {
      EXPECT_EQ(spec->args.at(0), "-c");
      EXPECT_EQ(spec->program, "sh");
      EXPECT_TRUE(spec->own_process_group);
      EXPECT_EQ(spec->in, dovek_process::Stream::Null);
    }
  }
}

TEST_F(ShellManager, CommandsFindTheToolchainLauncherFirst) {
  fs::path bin = dir.path() / "tool chain" / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "norv") << "#!/bin/sh\necho norv:$1\n";
  ::chmod((bin / "norv").c_str(), 0755);
  manager->configure_norv(std::make_shared<FakeHost>(bin / "norv"));
  // A second host leaves the first in place.
  manager->configure_norv(std::make_shared<FakeHost>(fs::path("/elsewhere/norv")));
  EXPECT_EQ(launch_text(request("norv up")), "norv:up\nProcess exited with code 0");
}

TEST_F(ShellManager, ZeroTimeoutFailsBeforeTheLauncherIsTouched) {
  auto host = std::make_shared<FakeHost>(fs::path("/t/bin/norv"));
  manager->configure_norv(host);
  auto req = request("true");
  req.timeout_secs = 0;
  EXPECT_EQ(launch_text(std::move(req)), "ERR timeout_secs must be positive and representable as a process deadline");
  EXPECT_EQ(host->launcher_calls, 0);
  EXPECT_EQ(manager->take_process_id(), 1u);
}

// A lifetime is refused only when it is 0 or the monotonic clock cannot hold it from now on.
TEST_F(ShellManager, TimeoutsTheClockCanHoldAreDeadlines) {
  const uint64_t year = 365ULL * 24 * 3600;
  const uint64_t room =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now())
                                .count());
  const std::string refused = "ERR timeout_secs must be positive and representable as a process deadline";
  const std::pair<uint64_t, std::string> cases[] = {
      {1, "Process exited with code 0"},
      {150 * year, "Process exited with code 0"},
      {room + 1, refused},
      {uint64_t{1} << 63, refused},
      {~uint64_t{0}, refused},
  };
  for (const auto& [secs, text] : cases) {
    auto req = request("exit 0");
    req.timeout_secs = secs;
    EXPECT_EQ(launch_text(std::move(req)), text) << secs;
  }
}

// A wait window is used as given however long it is: one the monotonic clock cannot hold from
// now on has no end, so the wait lasts until the process ends, for the first wait as for later
// ones.
TEST_F(ShellManager, AWindowTooLongForTheClockWaitsForTheEnd) {
  const uint64_t windows[] = {uint64_t{1} << 62, uint64_t{1} << 63, ~uint64_t{0}};
  for (uint64_t window : windows) {
    auto req = request("sleep 0.2; echo done");
    req.yield_ms = window;
    EXPECT_EQ(launch_text(std::move(req)), "done\nProcess exited with code 0") << window;

    auto started = request("read line; echo \"got $line\"");
    started.yield_ms = 0;
    started.writable_stdin = true;
    auto first = run(manager->launch(std::move(started)));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->state.kind, ShellRunState::Running);
    auto written = run(manager->write_stdin(first->process_id, "x\n", window, cancel, std::nullopt));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->content, "got x\nProcess exited with code 0") << window;
  }
}

TEST_F(ShellManager, ConfigureFromTheStateRootUsesItsToolchainStore) {
  fs::path seen_store, seen_exe;
  auto made = manager->configure_norv(dir.path(), [&](const fs::path& exe, const fs::path& store) {
    seen_exe = exe;
    seen_store = store;
    return std::make_shared<FakeHost>(fs::path("/t/bin/norv"));
  });
  ASSERT_TRUE(made);
  EXPECT_EQ(seen_store, dir.path() / "toolchains");
  EXPECT_TRUE(fs::exists(seen_exe));
  EXPECT_EQ(manager->command(request("x"))->args.at(1), "export PATH=/t/bin:\"$PATH\"\nx");
}

TEST_F(ShellManager, ConfiguredToolchainWritesItsLauncherIntoTheStateRoot) {
  fs::path state = dir.path() / "state";
  ASSERT_TRUE(manager->configure_norv(state));
  auto launcher = manager->norv()->launcher();
  ASSERT_TRUE(launcher) << launcher.error();
  EXPECT_EQ(launcher->parent_path().parent_path(), state);
  std::ifstream script(*launcher);
  std::string first, second;
  std::getline(script, first);
  std::getline(script, second);
  EXPECT_EQ(first, "#!/bin/sh");
  EXPECT_TRUE(second.ends_with(" toolchain host-run --store " + (state / "toolchains").native() + " -- \"$@\""))
      << second;
  EXPECT_EQ(manager->command(request("x"))->args.at(1),
            "export PATH=" + launcher->parent_path().native() + ":\"$PATH\"\nx");
  // No bundle beside this program: preparing a canvas command says so.
  auto prepared = run(prepare_toolchain(*manager, cancel));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(),
            "spawn failed: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.");
}

// A command's first launch has the launcher written on the blocking pool: while the pool is busy
// (a slow or hung file system under the state root) the loop goes on serving and nothing is
// written yet; then the command runs with the launcher's folder first on its PATH.
TEST_F(ShellManager, TheFirstLaunchWritesTheLauncherOnTheBlockingPool) {
  const fs::path state = dir.path() / "state";
  ASSERT_TRUE(manager->configure_norv(state));
  auto launchers = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(state)) n += e.path().filename().string().starts_with("norv-launcher-");
    return n;
  };
  fs::create_directories(state);
  dovek_async::Runtime own(1, 1);
  std::optional<dovek_async::TaskHandle<RunResult>> launching;
  {
    dovek_testing::HeldPool pool(own);
    launching.emplace(dovek_async::spawn(own.executor(), manager->launch(request("echo \"$PATH\""))));
    std::atomic<bool> never{false};
    (void)dovek_testing::done_after_turns(own.loop(0), never);
    EXPECT_EQ(launchers(), 0u);
  }
  auto out = launching->wait();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(launchers(), 1u);
  EXPECT_TRUE(out->content.starts_with(manager->norv()->launcher()->parent_path().native() + ":")) << out->content;
}

// A command is started on the blocking pool: the search for sh along the PATH and the folder it
// starts in are file-system work, which must not hold the loop. While the pool is busy the loop has
// started nothing; the command runs once the pool is free.
TEST_F(ShellManager, ACommandIsStartedOnTheBlockingPool) {
  if (!dovek_testing::lists_thread_children()) GTEST_SKIP() << "this kernel does not list a thread's children";
  dovek_async::Runtime own(1, 1);
  pid_t loop = 0;
  own.block_on([&] { loop = ::gettid(); });
  std::optional<dovek_async::TaskHandle<RunResult>> launching;
  {
    dovek_testing::HeldPool pool(own);
    launching.emplace(dovek_async::spawn(own.executor(), manager->launch(request("sleep 0.3; echo ran"))));
    own.block_on([] {});  // the launch has gone as far as it can on the loop
    EXPECT_EQ(dovek_testing::children_of(loop), "");
  }
  auto out = launching->wait();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->content.starts_with("ran\n")) << out->content;
}

TEST_F(ShellManager, PrepareToolchain) {
  auto none = run(prepare_toolchain(*manager, cancel));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "spawn failed: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.");

  manager->configure_norv(std::make_shared<FakeHost>(fs::path("/t/bin/norv")));
  EXPECT_TRUE(run(prepare_toolchain(*manager, cancel)));

  // Cancelled while preparing: answers only once the preparation has stopped.
  auto slow = std::make_shared<FakeHost>(fs::path("/t/bin/norv"), true);
  auto m = ShellProcessManager::for_session("s");
  m->configure_norv(slow);
  std::thread canceller([&] {
    EXPECT_TRUE(dovek_testing::wait_until([&] { return slow->started.load(); }));
    cancel.cancel();
  });
  auto r = run(prepare_toolchain(*m, cancel));
  canceller.join();
  EXPECT_TRUE(slow->finished);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spawn failed: toolchain preparation cancelled");
}

TEST_F(ShellManager, LaunchUnlessCancelledStartsNothingOnceCancelled) {
  auto [tx, rx] = structured_line_channel(4);
  auto req = request("echo started > marker");
  req.structured_stdout = std::move(tx);  // the request holds the only sender
  cancel.cancel();
  auto r = run(manager->launch_unless_cancelled(std::move(req)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shell command cancelled before launch");
  EXPECT_EQ(manager->size(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "marker"));
  EXPECT_EQ(run(rx.receive()), std::nullopt);  // the dropped request closed the channel
  EXPECT_EQ(manager->take_process_id(), 1u);
}

// A process is served on the loop it was launched from, whichever loop or thread asks: written
// to from another loop while a plain thread lists it.
TEST_F(ShellManager, AProcessIsServedOnItsLoopWhoeverAsks) {
  auto req = request("read l; echo got:$l");
  req.writable_stdin = true;
  req.yield_ms = 100;
  auto started = dovek_testing::block_on_value(rt.loop(0).executor(), manager->launch(std::move(req)));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->state.kind, ShellRunState::Running);
  const uint64_t id = started->process_id;
  std::atomic<bool> done{false};
  std::thread lister([&] {
    while (!done) EXPECT_LE(manager->snapshot_running().size(), 1u);
  });
  auto written =
      dovek_testing::block_on_value(rt.loop(1).executor(), manager->write_stdin(id, "a\n", 5000, cancel, std::nullopt));
  done = true;
  lister.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->content, "got:a\nProcess exited with code 0");
  EXPECT_EQ(manager->size(), 0u);
}

// A line that is not UTF-8 ends the reading of its own stream only: what the stream says after
// it is not kept, and the other stream is read to its end.
TEST_F(ShellManager, OutputThatIsNotUtf8EndsItsStream) {
  const std::string out = launch_text(request(
      "echo err >&2; (printf 'caf\\351\\n'; echo err2) >&2; sleep 0.2; echo out; printf 'x\\377\\n'; echo out2"));
  EXPECT_NE(out.find("err\n"), std::string::npos) << out;
  EXPECT_NE(out.find("out\n"), std::string::npos) << out;
  for (const char* gone : {"caf", "err2", "out2", "\xEF\xBF\xBD"}) EXPECT_EQ(out.find(gone), std::string::npos) << out;
}

// What follows a line that is not UTF-8 is read and dropped, not refused: more of it than a pipe
// holds still lets the command go on to its end, and to its own exit code.
TEST_F(ShellManager, ACommandGoesOnPastOutputThatIsNotUtf8) {
  auto out =
      run(manager->launch(request("printf 'x\\377\\n'; head -c 300000 /dev/zero; echo more; echo after >&2; exit 3")));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->content, "after\nProcess exited with code 3");
}

TEST_F(ShellManager, StructuredStdoutGoesToTheChannelLineByLine) {
  struct Case {
    std::string command;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // Carriage returns and line feeds at the end go; an unterminated last line is dropped.
      {"printf '{}\\r\\n'; printf 'a\\n\\n'; printf 'tail'", {"{}", "a", ""}},
      // A line that is not UTF-8 stops the reader.
      {"printf 'one\\n'; printf 'caf\\351\\n'; printf 'after\\n'", {"one"}},
      // A line of more than 65,536 bytes stops it too.
      {"printf 'x\\n'; head -c 70000 /dev/zero | tr '\\0' y; printf '\\nz\\n'", {"x"}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = structured_line_channel(2);
    auto req = request("echo err >&2; " + c.command);
    req.structured_stdout = std::move(tx);
    auto out = run(manager->launch(std::move(req)));
    ASSERT_TRUE(out) << c.command;
    // Standard error still reaches the output; standard output does not. (Writes after the reader
    // stopped meet a closed pipe, so how the shell ends is not fixed.)
    EXPECT_TRUE(out->content.starts_with("err\nProcess exited")) << out->content;
    std::vector<std::string> got;
    while (auto line = run(rx.receive())) got.push_back(*line);
    EXPECT_EQ(got, c.lines) << c.command;
  }
}

// A stop-all that meets a process whose stop is already signalling it waits for that stop to
// end: the process is stopped once and not counted as one the stop-all had to signal.
TEST_F(ShellManager, AStopAllDoesNotCountAProcessAlreadyBeingStopped) {
  const uint64_t id = launch_ignoring_term();
  std::optional<RunResult> stopped;
  std::thread stopper([&] { stopped = run(manager->stop_process(id)); });
  EXPECT_TRUE(terminate_signalled());
  EXPECT_EQ(run(manager->request_stop_all()), 0u);
  stopper.join();
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_TRUE((*stopped)->content.ends_with("Process stopped with session ID " + std::to_string(id)))
      << (*stopped)->content;
  EXPECT_EQ(manager->size(), 0u);
}

// A stop that meets the process while its deadline is ending it answers with the deadline's end.
TEST_F(ShellManager, AStopDuringTheDeadlinesTerminationReportsTheDeadline) {
  const uint64_t id = launch_ignoring_term(/*timeout_secs=*/1);
  EXPECT_TRUE(terminate_signalled());
  auto stopped = run(manager->stop_process(id));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state.kind, ShellRunState::DeadlineExceeded);
  EXPECT_TRUE(stopped->content.ends_with("Command exceeded its explicit 1-second deadline and was terminated."))
      << stopped->content;
  EXPECT_EQ(manager->size(), 0u);
}

// When reaping the killed child fails (here: the system reaped it, since this program ignores
// SIGCHLD meanwhile), the failure is logged and the stop still answers.
TEST_F(ShellManager, AFailedWaitAfterTheKillIsLogged) {
  dovek_log::Capture capture;
  const uint64_t id = launch_ignoring_term();
  std::optional<RunResult> stopped;
  std::thread stopper([&] { stopped = run(manager->stop_process(id)); });
  EXPECT_TRUE(terminate_signalled());
  ::signal(SIGCHLD, SIG_IGN);
  stopper.join();
  ::signal(SIGCHLD, SIG_DFL);
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_TRUE((*stopped)->content.ends_with("Process stopped with session ID " + std::to_string(id)));
  const dovek_log::Event logged{
      .level = dovek_log::Level::Debug,
      .target = "dovek_tools::shell_process::entry",
      .message = "shell process wait after kill failed",
      .fields = {{"error", "No child processes (os error 10)"}, {"process_id", std::to_string(id)}}};
  const auto events = capture.events();
  EXPECT_NE(std::find(events.begin(), events.end(), logged), events.end());
}

// The bounds of what is kept: the end of an over-long line, the newest lines of a flood between
// two deliveries, a shortened copy in the recent lines, line ends in any mix.
TEST_F(ShellManager, OutputKeptWithinItsBounds) {
  EXPECT_EQ(launch_text(request("printf 'a\\r\\n'; printf 'b'")), "a\nb\nProcess exited with code 0");
  const std::string long_line = launch_text(request("head -c 60000 /dev/zero | tr '\\0' x"));
  EXPECT_TRUE(long_line.starts_with("[truncated 10849 bytes before poll]\n")) << long_line.substr(0, 80);

  auto flood = request("sleep 0.3; seq 100000000 100009999; printf '%05000d\\n' 0; sleep 30");
  flood.yield_ms = 0;
  auto started = run(manager->launch(std::move(flood)));
  ASSERT_TRUE(started);
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    auto running = manager->snapshot_running();
    return !running.empty() && running[0].recent_output.size() == 3 && running[0].recent_output[2].size() > 4000;
  }));
  auto recent = manager->snapshot_running()[0].recent_output;
  EXPECT_EQ(recent[1], "100009999");
  EXPECT_EQ(recent[2], std::string(4093, '0') + "\xE2\x80\xA6");
  auto polled = run(manager->poll(started->process_id, 0, cancel, std::nullopt));
  ASSERT_TRUE(polled);
  // 4,915 nine-character lines and the 5,000-byte line would exceed the bound: the newest 4,415 of
  // them and that line are kept.
  EXPECT_TRUE(polled->content.starts_with("[truncated 55850 bytes before poll]\n100005585\n"))
      << polled->content.substr(0, 80);
  auto stopped = run(manager->stop_process(started->process_id));
  ASSERT_TRUE(stopped);
}

// Above 64 processes a launch drops the exited one least recently active, else the running one
// least recently active outside the 8 most recently active, and ends it.
TEST_F(ShellManager, ALaunchPastTheLimitPrunesTheLeastRecentlyActive) {
  auto launch = [&](const std::string& command) {
    auto req = request(command);
    req.yield_ms = 0;
    auto out = run(manager->launch(std::move(req)));
    EXPECT_TRUE(out);
    return out ? out->process_id : 0;
  };
  auto pid_of = [&](uint64_t id) {
    std::ifstream in(dir.path() / ("pid" + std::to_string(id)));
    pid_t pid = 0;
    in >> pid;
    return pid;
  };
  auto unknown = [&](uint64_t id) {
    auto polled = run(manager->poll(id, 0, cancel, std::nullopt));
    return !polled && std::holds_alternative<types::ShellProcessError::UnknownProcess>(polled.error().value);
  };
  EXPECT_EQ(launch("sleep 0.3"), 1u);
  for (uint64_t id = 2; id <= 64; ++id) EXPECT_EQ(launch("echo $$ > pid" + std::to_string(id) + "; exec sleep 30"), id);
  ASSERT_TRUE(dovek_testing::wait_until([&] { return manager->snapshot_running().size() == 63; }));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return pid_of(64) != 0; }));
  EXPECT_EQ(launch("sleep 30"), 65u);
  EXPECT_EQ(manager->size(), 64u);
  EXPECT_TRUE(unknown(1));
  // Seven old processes made active again, with the newest launch, are the protected eight.
  for (uint64_t id = 2; id <= 8; ++id) EXPECT_TRUE(run(manager->poll(id, 0, cancel, std::nullopt)));
  EXPECT_EQ(launch("sleep 30"), 66u);
  EXPECT_EQ(manager->size(), 64u);
  EXPECT_TRUE(unknown(9));
  EXPECT_EQ(::kill(pid_of(9), 0), -1);
  EXPECT_EQ(::kill(pid_of(10), 0), 0);
  for (uint64_t id = 2; id <= 8; ++id) EXPECT_FALSE(unknown(id)) << id;
  run(manager->request_stop_all());
}

// A cancelled foreground wait ends the command with everything it started in its group, and the
// answer is the output so far with the cancellation mark.
TEST_F(ShellManager, ACancelledForegroundWaitEndsTheWholeGroup) {
  // "ready" comes last: the redirection makes "child" before its number is written.
  auto req = request("sleep 60 & echo $! > child; echo $$ > shell; echo started; : > ready; wait");
  req.wait_kind = WaitKind::Foreground;
  req.yield_ms = 30000;
  std::thread canceller([&] {
    EXPECT_TRUE(dovek_testing::wait_until([&] { return fs::exists(dir.path() / "ready"); }));
    cancel.cancel();
  });
  auto out = run(manager->launch(std::move(req)));
  canceller.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state.kind, ShellRunState::CancelledByUser);
  EXPECT_EQ(out->content, "started\n(cancelled by user)");
  EXPECT_EQ(manager->size(), 0u);
  for (const char* name : {"shell", "child"}) {
    pid_t pid = 0;
    std::ifstream(dir.path() / name) >> pid;
    ASSERT_GT(pid, 0) << name;
    EXPECT_TRUE(dovek_testing::wait_until([&] { return ::kill(pid, 0) == -1; })) << name;
  }
}

// A deadline ends the background jobs of the command too; a job that outlives a shell which
// ended by itself does not hold the answer back although it keeps the output pipes open.
TEST_F(ShellManager, DeadlinesEndTheGroupAndALingeringJobDoesNotHoldTheAnswer) {
  auto req = request("sleep 60 & echo $! > child; sleep 60");
  req.timeout_secs = 1;
  auto out = run(manager->launch(std::move(req)));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state.kind, ShellRunState::DeadlineExceeded);
  EXPECT_EQ(out->content, "Command exceeded its explicit 1-second deadline and was terminated.");
  pid_t pid = 0;
  std::ifstream(dir.path() / "child") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(dovek_testing::wait_until([&] { return ::kill(pid, 0) == -1; }));

  auto lingering = run(manager->launch(request("sleep 30 & echo $! > job; echo done")));
  ASSERT_TRUE(lingering);
  EXPECT_EQ(lingering->state.kind, ShellRunState::Exited);
  EXPECT_EQ(lingering->content, "done\nProcess exited with code 0");
  EXPECT_EQ(manager->size(), 0u);
  pid_t job = 0;
  std::ifstream(dir.path() / "job") >> job;
  if (job > 0) ::kill(job, SIGKILL);
}

// Output without line feeds is one line however long it grows: only its end is kept, every byte
// before it is counted once, whole characters stay whole; NUL bytes are text like any other.
TEST_F(ShellManager, ARunawayLineIsCountedAndCutOnCharacters) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"head -c 5000000 /dev/zero | tr '\\0' a",
       "[truncated 4950849 bytes before poll]\n\n[truncated 49152 bytes]\nProcess exited with code 0"},
      // 3,000,000 two-byte characters: the kept end is 49,150 bytes, its line feed counted.
      {"yes \xC3\xA9 | head -n 3000000 | tr -d '\\n'",
       "[truncated 5950850 bytes before poll]\n\n[truncated 49151 bytes]\nProcess exited with code 0"},
      {"printf 'a\\000b\\n'", std::string("a\0b\nProcess exited with code 0", 30)},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_text(request(c.command)), c.want) << c.command;

  auto req = request("yes \xC3\xA9 | head -n 3000000 | tr -d '\\n'; echo; sleep 30");
  req.yield_ms = 0;
  auto started = run(manager->launch(std::move(req)));
  ASSERT_TRUE(started);
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    auto running = manager->snapshot_running();
    return !running.empty() && !running[0].recent_output.empty();
  }));
  std::string want;
  for (int i = 0; i < 2046; ++i) want += "\xC3\xA9";
  EXPECT_EQ(manager->snapshot_running()[0].recent_output[0], want + "\xE2\x80\xA6");
  EXPECT_TRUE(run(manager->stop_process(started->process_id)));
}

// A folder the command cannot start in fails the spawn with the system's text and uses no id.
TEST_F(ShellManager, AFolderThatCannotBeEnteredFailsTheSpawn) {
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    fs::path cwd;
    std::string want;
  } cases[] = {{dir.path() / "missing", "ERR spawn failed: No such file or directory (os error 2)"},
               {dir.path() / "file", "ERR spawn failed: Not a directory (os error 20)"}};
  for (const auto& c : cases) {
    auto req = request("true");
    req.cwd = c.cwd;
    EXPECT_EQ(launch_text(std::move(req)), c.want);
  }
  auto out = run(manager->launch(request("true")));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->process_id, 1u);
}
}  // namespace
}  // namespace dovek_tools::shell_process
