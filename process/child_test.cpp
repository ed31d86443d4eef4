#include "process/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "process/pipes.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_process {
namespace {

namespace fs = std::filesystem;

struct Ran {
  std::optional<int> code;
  std::optional<int> signal;
  std::string out, err;
};

// Starts `spec`, writes `input` to a piped standard input and closes it, reads both outputs to
// their ends and waits.
[[nodiscard]] dovek_async::Async<std::expected<Ran, std::string>> run(Spec spec, std::string input) {
  auto spawned = spawn(spec);
  if (!spawned) co_return std::unexpected(spawned.error().message());
  std::shared_ptr<Child> child = std::move(*spawned);
  if (child->in) {
    if (!dovek_fs::file::write_all(child->in.get(), input)) co_return std::unexpected(std::string("write failed"));
    child->in = dovek_fs::file::Fd();
  }
  Ran ran;
  for (auto [fd, into] : {std::pair{&child->out, &ran.out}, std::pair{&child->err, &ran.err}}) {
    if (!*fd) continue;
    auto read = read_to_end(*fd, *into, 1 << 20);
    auto done = co_await std::move(read);
    if (!done) co_return std::unexpected(done.error().message());
  }
  auto wait = wait_exit(child);
  ExitStatus status{co_await std::move(wait)};
  ran.code = status.code();
  ran.signal = status.signal();
  co_return ran;
}

[[nodiscard]] std::expected<Ran, std::string> run_blocking(Spec spec, std::string input = "") {
  dovek_async::Runtime rt(2);
  return dovek_async::spawn(rt.executor(), run(std::move(spec), std::move(input))).wait();
}

Spec sh(std::string script) {
  Spec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  s.env = dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, std::nullopt);
  return s;
}

// Whether `pid` is gone or a zombie.
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
}

// Whether `pid` is gone, looking for up to two seconds.
bool dies(pid_t pid) {
  return dovek_testing::wait_until([&] { return gone(pid); }, std::chrono::seconds(2));
}

// Whether no process is left in the group `pgid`.
bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// The first line of the child's output: the id that a script printed.
pid_t read_pid(Child& child) {
  std::string line;
  char c = 0;
  while (::read(child.out.get(), &c, 1) == 1 && c != '\n') line += c;
  return std::stoi(line);
}

// Sets `pgid` to the shell's process group.
const std::string kReadGroup = "read -r _ _ _ _ pgid _ < /proc/$$/stat; ";

TEST(Spawn, ChildrenGetWhatTheSpecSays) {
  dovek_testing::TempDir dir;
  fs::path canonical = fs::canonical(dir.path());
  struct Case {
    std::string name;
    std::function<void(Spec&)> set;
    std::string input{};
    std::optional<int> code{};
    std::optional<int> signal{};
    std::string out{}, err{};
  };
  const Case cases[] = {
      {.name = "exit code", .set = [](Spec& s) { s = sh("exit 3"); }, .code = 3},
      {.name = "signal", .set = [](Spec& s) { s = sh("kill -TERM $$"); }, .signal = SIGTERM},
      {.name = "environment is the given one alone",
       .set =
           [](Spec& s) {
             s.program = "/usr/bin/env";
             s.env = dovek_env::Environment({{"ONLY", "1"}, {"EMPTY", ""}}, std::nullopt);
           },
       .code = 0,
       .out = "EMPTY=\nONLY=1\n"},
      {.name = "working directory",
       .set =
           [&](Spec& s) {
             s = sh("pwd -P");
             s.cwd = dir.path();
           },
       .code = 0,
       .out = canonical.native() + "\n"},
      {.name = "piped input and error",
       .set =
           [](Spec& s) {
             s = sh("cat; echo oops >&2");
             s.in = Stream::Pipe;
           },
       .input = "hello\n",
       .code = 0,
       .out = "hello\n",
       .err = "oops\n"},
      {.name = "null input reads nothing", .set = [](Spec& s) { s = sh("wc -c"); }, .code = 0, .out = "0\n"},
      {.name = "null output",
       .set =
           [](Spec& s) {
             s = sh("echo out; echo err >&2");
             s.out = Stream::Null;
             s.err = Stream::Null;
           },
       .code = 0},
      {.name = "own process group",
       .set =
           [](Spec& s) {
             s = sh(kReadGroup + "[ $pgid -eq $$ ]");
             s.own_process_group = true;
           },
       .code = 0},
      {.name = "caller's process group",
       .set = [](Spec& s) { s = sh(kReadGroup + "[ $pgid -eq " + std::to_string(::getpgrp()) + " ]"); },
       .code = 0},
      {.name = "argument zero as written",
       .set =
           [](Spec& s) {
             s = sh("echo $0");
             s.program = "sh";
             s.search = Search::Path;
             s.path = "relative:/bin";
           },
       .code = 0,
       .out = "sh\n"},
      {.name = "this program's PATH",
       .set =
           [](Spec& s) {
             s = sh("exit 4");
             s.program = "sh";
             s.search = Search::ProcessPath;
           },
       .code = 4},
  };
  for (const auto& c : cases) {
    Spec spec;
    c.set(spec);
    auto r = run_blocking(spec, c.input);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->code, c.code) << c.name;
    EXPECT_EQ(r->signal, c.signal) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
  }
}

TEST(Spawn, AStreamGoesToAGivenDescriptor) {
  dovek_testing::TempDir dir;
  auto log = dir.path() / "child.log";
  std::ofstream(log) << "before\n";
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Spec spec = sh("echo out; echo err >&2");
  spec.out = Stream::Null;
  spec.err = Stream::File;
  spec.files[2] = fd;
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error().message();
  (*child)->wait();
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still this program's, untouched
  ::close(fd);
  EXPECT_EQ(dovek_testing::read_file(log), "before\nerr\n");
}

TEST(Spawn, AProgramThatCannotStartIsTheSystemError) {
  dovek_testing::TempDir dir;
  std::ofstream(dir.path() / "plain") << "not a program";
  std::ofstream(dir.path() / "tool") << "#!/bin/sh\n";
  fs::permissions(dir.path() / "tool", fs::perms::owner_all);
  struct Case {
    std::string name;
    fs::path program;
    Search search;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"missing", dir.path() / "nothing", Search::None, "", "No such file or directory (os error 2)"},
      {"not along the path", "velmora-surely-missing", Search::Path, "/usr/bin:/bin",
       "No such file or directory (os error 2)"},
      {"empty and relative entries are not searched", "tool", Search::Path, ":.:/nowhere",
       "No such file or directory (os error 2)"},
      {"not executable", dir.path() / "plain", Search::None, "", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    Spec spec;
    spec.program = c.program;
    spec.search = c.search;
    spec.path = c.path;
    spec.cwd = dir.path();
    auto child = spawn(spec);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().message(), c.error) << c.name;
  }
}

// The system's argument and environment strings end at a NUL byte: a text holding one would run
// a shorter command than the one given, so nothing is started.
TEST(Spawn, ANulByteAnywhereStartsNothing) {
  dovek_testing::TempDir dir;
  const fs::path marker = dir.path() / "ran";
  const std::string touch = "touch '" + marker.native() + "'";
  const std::pair<std::string, std::function<void(Spec&)>> cases[] = {
      {"argument", [&](Spec& s) { s.args[1] = touch + std::string("\0; exit 7", 9); }},
      {"program", [](Spec& s) { s.program = std::string("/bin/sh\0x", 9); }},
      {"environment value",
       [](Spec& s) {
         s.env = dovek_env::Environment({{"V", std::string("a\0b", 3)}}, std::nullopt);
       }},
      {"environment name",
       [](Spec& s) {
         s.env = dovek_env::Environment({{std::string("A\0B", 3), "1"}}, std::nullopt);
       }},
      {"working directory", [&](Spec& s) { s.cwd = dir.path().native() + std::string("\0x", 2); }},
  };
  for (const auto& [name, set] : cases) {
    Spec spec = sh(touch);
    set(spec);
    auto child = spawn(spec);
    ASSERT_FALSE(child) << name;
    EXPECT_EQ(child.error().message(), "nul byte found in provided data") << name;
    EXPECT_EQ(child.error().kind(), dovek_fs::io::ErrorKind::InvalidInput) << name;
    EXPECT_FALSE(fs::exists(marker)) << name;
  }
}

TEST(Spawn, NoOtherDescriptorReachesTheChild) {
  // Opened without close-on-exec, as a careless library would.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto r = run_blocking(sh("[ -e /proc/$$/fd/" + std::to_string(leaky) + " ]"));
  ::close(leaky);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code, 1);
}

TEST(Spawn, SignalsStartUnblocked) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto r = run_blocking(sh("kill -TERM $$; exit 0"));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->signal, SIGTERM);
}

// How a child's end is told: its exit code, or the signal that ended it with its name when it
// has one of the usual names.
TEST(Child, AnEndIsDescribedAsThePlatformWordsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"exit 0", "exit status: 0"},          {"exit 3", "exit status: 3"},
      {"kill -9 $$", "signal: 9 (SIGKILL)"}, {"kill -15 $$", "signal: 15 (SIGTERM)"},
      {"kill -40 $$", "signal: 40"},
  };
  for (const auto& [script, told] : cases) {
    Spec spec = sh(script);
    spec.out = Stream::Null;
    spec.err = Stream::Null;
    auto child = spawn(spec);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(ExitStatus{(*child)->wait()}.describe(), told) << script;
  }
}

TEST(Child, KillReachesTheWholeGroup) {
  Spec spec = sh("sleep 1000 & echo $!; wait");
  spec.own_process_group = true;
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error().message();
  pid_t grandchild = read_pid(**child);
  (*child)->kill();
  ExitStatus status{(*child)->wait()};
  EXPECT_EQ(status.signal(), SIGKILL);
  EXPECT_TRUE(dies(grandchild));
}

TEST(Child, DroppingAHandleDoesWhatTheSpecAsks) {
  struct Case {
    OnDrop on_drop;
    bool child_dies;
    bool grandchild_dies;
  };
  const Case cases[] = {
      {OnDrop::KillGroup, true, true},
      {OnDrop::Kill, true, false},
      {OnDrop::Leave, false, false},
  };
  for (const auto& c : cases) {
    Spec spec = sh("sleep 1000 & echo $!; wait");
    spec.own_process_group = true;
    spec.on_drop = c.on_drop;
    auto child = spawn(spec);
    ASSERT_TRUE(child) << child.error().message();
    pid_t grandchild = read_pid(**child);
    pid_t pid = (*child)->pid();
    child->reset();
    if (c.child_dies) {
      // Reaped by the drop: the id names no child of ours any more.
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << static_cast<int>(c.on_drop);
    } else {
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << static_cast<int>(c.on_drop);
    }
    if (c.grandchild_dies) EXPECT_TRUE(dies(grandchild)) << static_cast<int>(c.on_drop);
    else EXPECT_FALSE(gone(grandchild)) << static_cast<int>(c.on_drop);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

struct DeathCase {
  std::string name;
  std::string script;  // prints the id of a job it starts in the background
  OnDrop on_drop;
  bool reaped_first;  // the command ends, and is reaped, before its runner is killed
  bool from_ended_thread;
  bool dies;
  std::filesystem::path marker{};   // a file that the command writes on the way out, when it must
  bool watched_to_the_end = false;  // the group's last member, its watcher, goes as well
};

// Forks a runner that starts the case's command and waits; kills the runner with SIGKILL and
// ends the process with 0 when the command's group lived until then, and then went or stayed as
// the case says.
[[noreturn]] void kill_runner(const DeathCase& c) {
  int report[2];
  if (::pipe(report) != 0) std::_Exit(2);
  const pid_t runner = ::fork();
  if (runner == 0) {
    Spec spec = sh(c.script);
    spec.own_process_group = true;
    spec.on_drop = c.on_drop;
    std::unique_ptr<Child> child;
    auto start = [&] {
      if (auto spawned = spawn(spec)) child = std::move(*spawned);
    };
    if (c.from_ended_thread) std::thread(start).join();
    else start();
    if (!child) std::_Exit(2);
    const pid_t ids[2] = {child->pid(), read_pid(*child)};
    if (c.reaped_first) {
      if (!ExitStatus{child->wait()}.success()) std::_Exit(2);
      // Nothing of the command is left to reap: its watcher went with it.
      if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) std::_Exit(2);
    }
    if (::write(report[1], ids, sizeof ids) != sizeof ids) std::_Exit(2);
    for (;;) ::pause();
  }
  pid_t ids[2] = {0, 0};
  if (::read(report[0], ids, sizeof ids) != sizeof ids) std::_Exit(3);
  const auto [group, job] = ids;
  // Whichever thread started it, the command lives as long as its runner does.
  if (dovek_testing::wait_until([&] { return gone(job); }, std::chrono::milliseconds(300))) std::_Exit(4);
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  bool as_asked = false;
  if (c.dies)
    as_asked = dovek_testing::wait_until([&] { return gone(group) && gone(job); }, std::chrono::seconds(10)) &&
               (c.marker.empty() || fs::exists(c.marker)) &&
               (!c.watched_to_the_end ||
                dovek_testing::wait_until([&] { return group_gone(group); }, std::chrono::seconds(10)));
  else as_asked = !dovek_testing::wait_until([&] { return gone(job); }, std::chrono::milliseconds(300));
  ::kill(-group, SIGKILL);
  std::_Exit(as_asked ? 0 : 5);
}

// A program killed by SIGKILL, which no handler sees, still takes its commands' groups with it,
// what the commands started in the background included, whichever thread started them: they are
// told to end first, and killed when they do not. A command that its handle has reaped is this
// program's no longer, and what it left behind in its group runs on, as after any other end. Each
// runner is a process of its own, forked from a process of one thread.
TEST(ChildDeathTest, AGroupDiesWithTheProgramThatStartedIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dovek_testing::TempDir dir;
  const fs::path marker = dir.path() / "cleaned-up";
  const DeathCase cases[] = {
      {.name = "running command",
       .script = "sleep 1000 & echo $!; wait",
       .on_drop = OnDrop::KillGroup,
       .reaped_first = false,
       .from_ended_thread = false,
       .dies = true},
      {.name = "started by a thread that has ended",
       .script = "sleep 1000 & echo $!; wait",
       .on_drop = OnDrop::KillGroup,
       .reaped_first = false,
       .from_ended_thread = true,
       .dies = true},
      {.name = "told to end first, and so able to clean up",
       .script = "trap \"echo > '" + marker.string() + "'; exit 0\" TERM; sleep 1000 & echo $!; wait",
       .on_drop = OnDrop::KillGroup,
       .reaped_first = false,
       .from_ended_thread = false,
       .dies = true,
       .marker = marker},
      {.name = "killed when it ignores being told",
       .script = "trap '' TERM; sleep 1000 & echo $!; while :; do wait; done",
       .on_drop = OnDrop::KillGroup,
       .reaped_first = false,
       .from_ended_thread = false,
       .dies = true,
       .watched_to_the_end = true},
      {.name = "left behind by a reaped command",
       .script = "sleep 1000 & echo $!",
       .on_drop = OnDrop::KillGroup,
       .reaped_first = true,
       .from_ended_thread = false,
       .dies = false},
      {.name = "meant to outlive its handle",
       .script = "sleep 1000 & echo $!; wait",
       .on_drop = OnDrop::Leave,
       .reaped_first = false,
       .from_ended_thread = false,
       .dies = false},
  };
  for (const auto& c : cases) EXPECT_EXIT(kill_runner(c), testing::ExitedWithCode(0), "") << c.name;
}

// A program a signal is ending stops its children: those started before go with their groups,
// and none starts after, so that none is left to outlive it. In a process of its own, since no
// child of the test may start after.
TEST(ChildDeathTest, NoChildOutlivesTheStopAtTheProgramsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Spec spec = sh("sleep 1000 & echo $!; wait");
        spec.own_process_group = true;
        auto child = spawn(spec);
        if (!child) std::_Exit(2);
        const pid_t grandchild = read_pid(**child);
        kill_bound_children_now();
        if (!dies((*child)->pid()) || !dies(grandchild)) std::_Exit(3);
        auto late = spawn(sh("exit 0"));
        std::_Exit(!late && late.error().raw_os_error() == EINTR ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dovek_process
