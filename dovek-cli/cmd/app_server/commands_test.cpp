// The daemon subcommands of the real program, each run as a process of its own under a home
// folder of the test's.

#include "dovek-cli/cmd/app_server/commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "daemon-link/fake_daemon_testing.h"
#include "daemon-link/link.h"
#include "daemon-link/lock.h"
#include "dovek-client/transport.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "fs/unix_socket.h"
#include "process/child.h"
#include "testing/frame_client.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using dovek_protocol::v1::WorkKind;
using namespace std::chrono_literals;

// One finished run of the program: its exit code and all it wrote to each stream, kept as text so
// that tests can compare whole messages.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// The program finds its state folder from HOME, while the test process derives the same paths from
// state_root(). That lets a test hold the lock, plant files or pose as the daemon exactly where
// the command under test will look.
class DaemonCommandsTest : public dovek_testing::TempHomeTest {
 protected:
  // A daemon outlives the command that started it, so each test ends its own here. This body runs
  // before the members and the base class are destroyed, so `paths` is still valid, also after a
  // failed assertion.
  ~DaemonCommandsTest() override { dovek_daemon_link::fake::stop_daemon(paths); }

  // Runs the program through the shell and blocks until it exits. `args` is not quoted, so the
  // shell splits it into words; the paths are quoted. Both streams go to files instead of pipes,
  // so a daemon that lives on cannot keep this call waiting for the end of a pipe.
  Ran velmora(const std::string& args) const {
    dovek_testing::TempDir dir;
    std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + home().string() + "' '" + VELMORA_BINARY + "' " + args +
                      " >'" + (dir.path() / "out").string() + "' 2>'" + (dir.path() / "err").string() + "' </dev/null";
    int raw = std::system(cmd.c_str());
    return {WEXITSTATUS(raw), dovek_testing::read_file(dir.path() / "out"),
            dovek_testing::read_file(dir.path() / "err")};
  }
  // The line that both a successful start and status print first, newline included; tests append
  // the lines they expect after it.
  std::string running_line(uint32_t pid) const {
    return "The Dovek daemon is running (pid " + std::to_string(pid) + ") on " + paths.control_socket.string() + "\n";
  }
  // The pid written in the lock file, if a process holds the lock. A failed read and a lock
  // without a holder both come back as nullopt, so a test that cares about the error has to look
  // at the command's own message.
  std::optional<uint32_t> holder() const {
    auto pid = dovek_daemon_link::read_lock_pid(paths.lock);
    return pid ? *pid : std::nullopt;
  }

  dovek_daemon_link::DaemonPaths paths = dovek_daemon_link::DaemonPaths::create(state_root());
};

// Two racing starts must agree on one daemon. At least one has to succeed; the other may succeed
// too or fail with the one retryable error, depending on when it reads the lock.
TEST_F(DaemonCommandsTest, StartTwiceAtOnceMakesOneDaemon) {
  // std::launch::async puts each run on its own thread. With the default policy the runs could be
  // deferred to get() and happen one after the other, without a race.
  auto a = std::async(std::launch::async, [&] { return velmora("app-server start"); });
  auto b = std::async(std::launch::async, [&] { return velmora("app-server start"); });
  Ran first = a.get(), second = b.get();
  ASSERT_TRUE(first.status == 0 || second.status == 0) << first.err << second.err;
  auto pid = holder();
  ASSERT_TRUE(pid);
  // Each names the one daemon that holds the lock, started by it or found running; a start that
  // looked at the very moment the other's daemon held the lock without its pid yet is told so.
  for (const Ran* r : {&first, &second}) {
    if (r->status != 0) {
      EXPECT_EQ(r->status, 1);
      EXPECT_EQ(r->err,
                "error: The Dovek daemon is still starting; try again: cannot parse integer from empty string\n");
      continue;
    }
    EXPECT_TRUE(r->out == running_line(*pid) ||
                r->out == "The Dovek daemon is already running (pid " + std::to_string(*pid) + ").\n")
        << r->out;
  }
  // The file holds the bare digits of the pid, with no newline.
  EXPECT_EQ(dovek_testing::read_file(paths.lock), std::to_string(*pid));

  // Both starts have ended and the pid is in the lock, so from here the answers no longer depend
  // on timing.
  Ran again = velmora("app-server start");
  EXPECT_EQ(again.out, "The Dovek daemon is already running (pid " + std::to_string(*pid) + ").\n");

  Ran status = velmora("app-server status");
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out,
            running_line(*pid) + "It runs Velmora 0.1.116.\nNo session there is doing work a restart would stop.\n");
  // The daemon already runs this version, so update only reports it; the unchanged pid below shows
  // that nothing was restarted.
  Ran update = velmora("app-server update");
  EXPECT_EQ(update.out, "The Dovek daemon runs Velmora 0.1.116.\n") << update.err;
  EXPECT_EQ(holder(), pid);
}

// A daemon of another start holds the lock but has not written its pid: this start ends with the
// lock's answer, which the user retries, and starts nothing. The pid is written only once the
// start has read the lock, so a start that kept waiting would find it and take that daemon.
TEST_F(DaemonCommandsTest, StartEndsAtADaemonThatHasTheLockButNoPidYet) {
  ASSERT_TRUE(dovek_daemon_link::make_private_dir(paths.dir));
  auto held = dovek_fs::lock::try_lock_exclusive(paths.lock);
  ASSERT_TRUE(held && *held);
  // The order matters: the lock file must exist before it can be watched, and the watch must be in
  // place before the start runs, or its close could go by unseen.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_CLOSE_NOWRITE reports only the closing of a descriptor opened without write access, which
  // is how the start reads the pid.
  ASSERT_GE(::inotify_add_watch(watch, paths.lock.c_str(), IN_CLOSE_NOWRITE), 0);
  auto start = std::async(std::launch::async, [&] { return velmora("app-server start"); });
  // The first reader to close the file is the start, having read its empty content.
  alignas(struct inotify_event) char event[sizeof(struct inotify_event) + NAME_MAX + 1];
  // Blocks until the start has closed the file. The buffer has room for one event with the longest
  // file name.
  ASSERT_GT(::read(watch, event, sizeof event), 0);
  ::close(watch);
  // Written through the descriptor that holds the lock, with the pid of a live process, so a start
  // that read the file again would accept it and print a different answer.
  ASSERT_TRUE(dovek_fs::file::write_all((*held)->get(), std::to_string(::getpid())));
  Ran started = start.get();
  EXPECT_EQ(started.status, 1);
  EXPECT_EQ(started.err,
            "error: The Dovek daemon is still starting; try again: cannot parse integer from empty string\n");
  EXPECT_EQ(started.out, "");
  // With no log file there was no attempt to launch a daemon.
  EXPECT_FALSE(std::filesystem::exists(paths.log));
}

// Follows the stop marker through a whole cycle: stop creates it even when nothing runs, start
// removes it, and the last stop puts it back.
TEST_F(DaemonCommandsTest, StopMarksTheDaemonStoppedAndStartClearsIt) {
  Ran none = velmora("app-server stop");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "The Dovek daemon is not running.\n");
  EXPECT_TRUE(std::filesystem::exists(paths.stop_marker));
  EXPECT_EQ(velmora("app-server status").out, "The Dovek daemon is not running.\n");
  EXPECT_EQ(velmora("app-server update").out,
            "No Dovek daemon is running; the next `velmora` starts one on this version.\n");

  Ran started = velmora("app-server start");
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_FALSE(std::filesystem::exists(paths.stop_marker));
  auto pid = holder();
  ASSERT_TRUE(pid);
  EXPECT_EQ(started.out, running_line(*pid));

  // Restart is a stop followed by a start, so it prints the lines of both, and a new process holds
  // the lock afterwards.
  Ran restarted = velmora("app-server restart");
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  auto second = holder();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *pid);
  EXPECT_EQ(restarted.out, "The Dovek daemon stopped.\n" + running_line(*second));

  Ran stopped = velmora("app-server stop");
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, "The Dovek daemon stopped.\n");
  // No pid is reported once the daemon has gone, whatever the lock file still contains, because
  // nobody holds the lock.
  EXPECT_FALSE(holder());
  EXPECT_TRUE(std::filesystem::exists(paths.stop_marker));
}

// A FIFO in the stop marker's place, nobody at its other end: stop fails with the write's error
// rather than wait for a reader, and start removes it as it removes a marker.
TEST_F(DaemonCommandsTest, AFifoAtTheStopMarkerHoldsNoCommand) {
  ASSERT_TRUE(dovek_daemon_link::make_private_dir(paths.dir));
  ASSERT_EQ(::mkfifo(paths.stop_marker.c_str(), 0600), 0);
  Ran stop = velmora("app-server stop");
  EXPECT_EQ(stop.status, 1);
  // Error 6 is ENXIO, which a non-blocking open for writing gives on a FIFO without a reader. A
  // blocking open would hang here.
  EXPECT_EQ(stop.err, "error: No such device or address (os error 6)\n");
  EXPECT_EQ(stop.out, "");

  Ran started = velmora("app-server start");
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths.stop_marker)));
}

// Only a held lock counts as a running daemon. Here the lock file has a pid and the socket file
// exists, but no process stands behind either, so status reports none and start goes ahead.
TEST_F(DaemonCommandsTest, AStaleLockAndSocketOfADeadDaemonAreTakenOver) {
  std::filesystem::create_directories(paths.dir);
  std::ofstream(paths.lock) << "999999";
  // A socket file nobody listens on any more.
  auto old = dovek_fs::unix_socket::listen(paths.control_socket, 0600);
  ASSERT_TRUE(old);
  ::close(*old);
  EXPECT_EQ(velmora("app-server status").out, "The Dovek daemon is not running.\n");

  Ran started = velmora("app-server start");
  ASSERT_EQ(started.status, 0) << started.err;
  auto pid = holder();
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, 999999u);
  EXPECT_EQ(started.out, running_line(*pid));
  // The old content must be replaced, not just overwritten from the front: a pid of 1234 written
  // over 999999 without truncation would read as 123499.
  EXPECT_EQ(dovek_testing::read_file(paths.lock), std::to_string(*pid));
}

// While another process holds the lock, a command cannot go on without a usable pid: it has
// nothing to name or signal. Each subcommand tried here must exit with 1 and the same message for
// the same content.
TEST_F(DaemonCommandsTest, AHeldLockWithoutAPidEndsEveryFlow) {
  std::filesystem::create_directories(paths.dir);
  auto held = dovek_fs::lock::try_lock_exclusive(paths.lock);
  ASSERT_TRUE(held && *held);
  struct Case {
    std::string content;
    std::string error;
  };
  // Empty content means the holder has not written its pid yet, so the user is told to retry. "1"
  // does parse as a number but is refused as a daemon's pid, with an error that suggests no retry.
  const Case cases[] = {
      {"", "error: The Dovek daemon is still starting; try again: cannot parse integer from empty string\n"},
      {"1", "error: The Dovek daemon lock holds an invalid pid\n"},
  };
  for (const auto& c : cases) {
    // Only the content changes from case to case; `held` keeps the lock through the whole loop.
    std::ofstream(paths.lock, std::ios::trunc) << c.content;
    for (const char* sub : {"start", "stop", "status", "update"}) {
      Ran r = velmora(std::string("app-server ") + sub);
      EXPECT_EQ(r.status, 1) << sub;
      EXPECT_EQ(r.err, c.error) << sub;
    }
  }
}

TEST_F(DaemonCommandsTest, StatusTellsWhatTheSessionsAreDoing) {
  v1::WorkingSession busy;
  busy.cwd = "/w/a";
  // The value 9 has no named kind and adds no phrase, so these four kinds give three phrases, in
  // the order listed.
  busy.kinds = {WorkKind::Turn, WorkKind::BackgroundCommands, WorkKind{9}, WorkKind::Approval};
  busy.background_commands = {"npm run dev", "make watch"};
  v1::WorkingSession shells;
  shells.cwd = "/w/b";
  shells.kinds = {WorkKind::BackgroundCommands};
  shells.background_commands = {"sleep 100"};
  // FakeDaemon lives in the test process, which is why status is expected to print this process's
  // own pid.
  dovek_daemon_link::fake::FakeDaemon d(
      paths, {.version = "0.1.116", .protocol = 52, .working = 2, .sessions = {busy, shells}});
  Ran status = velmora("app-server status");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, running_line(static_cast<uint32_t>(::getpid())) +
                            "It runs Velmora 0.1.116.\n"
                            "/w/a: a running turn, background processes (`npm run dev`, `make watch`), an approval "
                            "waiting\n"
                            "/w/b: background processes (`sleep 100`)\n");
}

// The folders and the commands the model ran reach the terminal: each session stays on its line,
// and none of them drives the terminal.
TEST_F(DaemonCommandsTest, StatusShowsTheSessionsTextsInert) {
  v1::WorkingSession busy;
  // The literal is split because a hex escape takes every hex digit that follows: "\x07a" would be
  // read as one number, not as BEL and the letter a.
  busy.cwd =
      "/w/\x1b]0;owned\x07"
      "a\nb";
  busy.kinds = {WorkKind::BackgroundCommands};
  busy.background_commands = {"echo \x1b[2Jhi\nthere"};
  dovek_daemon_link::fake::FakeDaemon d(paths,
                                        {.version = "0.1.116", .protocol = 52, .working = 1, .sessions = {busy}});
  Ran status = velmora("app-server status");
  EXPECT_EQ(status.status, 0) << status.err;
  // The two texts are treated differently. In the folder each control character becomes a visible
  // escape, so a newline prints as \n. In a command each becomes a space: "echo ", ESC, "[2Jhi",
  // newline, "there" prints with two spaces after echo and one before there.
  EXPECT_EQ(status.out, running_line(static_cast<uint32_t>(::getpid())) +
                            "It runs Velmora 0.1.116.\n"
                            "/w/\\x1b]0;owned\\x07a\\nb: background processes (`echo  [2Jhi there`)\n");
}

// The pid in the first line comes from the lock, so it can be printed without the daemon's help.
// The version and the sessions need an answer; without one they are left out and status still
// succeeds.
TEST_F(DaemonCommandsTest, StatusOfADaemonThatDoesNotAnswerIsItsFirstLine) {
  dovek_daemon_link::fake::FakeDaemon d(paths, {.answers = false});
  Ran status = velmora("app-server status");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, running_line(static_cast<uint32_t>(::getpid())));
}

// Three lines in order: the progress before the old daemon is asked to end, the notice of what
// happened to its sessions, and the version that now runs.
TEST_F(DaemonCommandsTest, UpdateReplacesAnOlderDaemonAndTellsWhatHappened) {
  v1::WorkingSession turn;
  turn.cwd = "/w/a";
  turn.kinds = {WorkKind::Turn};
  dovek_daemon_link::fake::FakeDaemon old(paths,
                                          {.version = "0.1.100", .protocol = 30, .working = 1, .sessions = {turn}});
  Ran update = velmora("app-server update");
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out,
            "Updating the Dovek daemon from Velmora 0.1.100; it lets a running turn finish first (up to a minute).\n"
            "The Dovek daemon restarted from Velmora 0.1.100 for this update. The turn in /w/a continues there.\n"
            "The Dovek daemon runs Velmora 0.1.116.\n");
  // The shutdown request told the old daemon that it was ending for an upgrade.
  EXPECT_EQ(old.shutdown_upgrade(), true);
  auto pid = holder();
  ASSERT_TRUE(pid);
  // The lock has passed from the test process, where the old daemon lived, to a newly started one.
  EXPECT_NE(*pid, static_cast<uint32_t>(::getpid()));
}

TEST_F(DaemonCommandsTest, TheUpdatesNoticeDrivesNoTerminal) {
  v1::WorkingSession shell;
  shell.cwd = "/w/\x1b[31ma";
  shell.kinds = {WorkKind::BackgroundCommands};
  shell.background_commands = {"sleep 9\x07"};
  dovek_daemon_link::fake::FakeDaemon old(paths,
                                          {.version = "0.1.100", .protocol = 30, .working = 1, .sessions = {shell}});
  Ran update = velmora("app-server update");
  ASSERT_EQ(update.status, 0) << update.err;
  // Unlike in status, controls in a command are shown as escapes here. Only this line is searched
  // for, since the progress line has its own test.
  EXPECT_NE(update.out.find("The Dovek daemon restarted from Velmora 0.1.100 for this update. It stopped `sleep "
                            "9\\x07` in /w/\\x1b[31ma.\n"),
            std::string::npos)
      << update.out;
  // Looks for the raw bytes in the whole output, so a control character in one of the other lines
  // fails the test too.
  EXPECT_EQ(update.out.find('\x1b'), std::string::npos) << update.out;
  EXPECT_EQ(update.out.find('\x07'), std::string::npos) << update.out;
}

// The old daemon's version, as it reported it, reaches the progress line with its controls
// shown as escapes.
TEST_F(DaemonCommandsTest, TheUpdatesProgressDrivesNoTerminal) {
  v1::WorkingSession turn;
  turn.cwd = "/w/a";
  turn.kinds = {WorkKind::Turn};
  dovek_daemon_link::fake::FakeDaemon old(
      paths, {.version = "0.1.100\x1b]0;x\x07\n", .protocol = 30, .working = 1, .sessions = {turn}});
  Ran update = velmora("app-server update");
  ASSERT_EQ(update.status, 0) << update.err;
  // Takes the text up to and including the first newline. Had the newline in the version been
  // printed raw, this piece would end right after the version and not match. With no newline at
  // all, npos + 1 wraps to 0 and the piece is empty.
  EXPECT_EQ(update.out.substr(0, update.out.find('\n') + 1),
            "Updating the Dovek daemon from Velmora 0.1.100\\x1b]0;x\\x07\\n; it lets a running turn finish first (up "
            "to a minute).\n");
  EXPECT_EQ(update.out.find('\x1b'), std::string::npos) << update.out;
  EXPECT_EQ(update.out.find('\x07'), std::string::npos) << update.out;
}

// Update only moves forward: a daemon on 0.1.117 is newer than this program's 0.1.116, so it is
// left running and the command fails.
TEST_F(DaemonCommandsTest, UpdateThatCannotReplaceTheDaemonFails) {
  dovek_daemon_link::fake::FakeDaemon d(paths, {.version = "0.1.117", .protocol = 53});
  Ran update = velmora("app-server update");
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.err,
            "error: The Dovek daemon runs a newer Velmora (0.1.117); use that version's `velmora "
            "remote-control`.\n");
}

// A daemon that ignores SIGTERM: stop gives up after 15 s, and restart then starts nothing.
TEST_F(DaemonCommandsTest, ADaemonThatDoesNotStopIsReportedAndNotRestarted) {
  // The child uses this pipe to say that it ignores SIGTERM and has tried to take the lock.
  // Without that wait, restart could run too early and find no daemon, or end the child with the
  // signal.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    // `held` must stay in scope across pause(), since the child has to keep the lock while restart
    // waits.
    auto held = dovek_daemon_link::acquire_lock(paths);
    (void)!::write(ready[1], held ? "1" : "0", 1);
    ::pause();
    // Leaves without running destructors or exit handlers, which in this copy of the test process
    // would act on the parent's fixture and test state.
    std::_Exit(0);
  }
  char c = 0;
  // One byte arrives when the child is set up; '1' means it got the lock, '0' that it did not.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  Ran restart = velmora("app-server restart");
  EXPECT_EQ(restart.status, 1);
  EXPECT_EQ(restart.err, "error: The Dovek daemon (pid " + std::to_string(pid) + ") did not stop\n");
  EXPECT_EQ(holder(), static_cast<uint32_t>(pid));
  // The stop half of restart wrote the marker before it signalled the daemon. The start half would
  // have removed it, so its presence shows that start did not run.
  EXPECT_TRUE(std::filesystem::exists(paths.stop_marker));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Sends one encoded request through the proxy to a real daemon and reads the reply from the
// proxy's standard output, where only frames may appear; error text goes to a file of its own.
TEST_F(DaemonCommandsTest, ProxyCarriesFramesBothWays) {
  ASSERT_EQ(velmora("app-server start").status, 0);
  dovek_testing::TempDir dir;
  auto client = dovek_testing::FrameClient::spawn(
      {VELMORA_BINARY, "app-server", "proxy"}, {"HOME=" + home().string(), "PATH=/usr/bin:/bin"}, dir.path() / "err");
  v1::ClientFrame frame;
  auto& request = frame.set_request();
  request.id = 1;
  request.set_initialize_request().client = v1::ClientInfo{.name = "proxy-test", .version = std::nullopt};
  auto bytes = v1::encode_frame(frame);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(client.write_raw(*bytes));
  // Standard input ends first: the answer still comes back through the half-closed socket.
  client.close_output();
  auto body = client.read_frame();
  ASSERT_TRUE(body) << dovek_testing::read_file(dir.path() / "err");
  auto reply = v1::decode_server_frame(*body);
  ASSERT_TRUE(reply && reply->response() && reply->response()->initialize_response());
  EXPECT_EQ(reply->response()->initialize_response()->protocol_version, 52);
  // After the one reply the output ends, and the proxy then exits by itself with success.
  EXPECT_TRUE(client.reads_to_end());
  EXPECT_EQ(client.wait_exit(), 0) << dovek_testing::read_file(dir.path() / "err");
}

// The opposite order of closing: the daemon's end goes away first, and the proxy must exit
// although more input could still come.
TEST_F(DaemonCommandsTest, ProxyEndsWhenTheDaemonClosesFirst) {
  dovek_daemon_link::fake::FakeDaemon d(paths, {.version = "0.1.116"});
  dovek_testing::TempDir dir;
  auto client = dovek_testing::FrameClient::spawn(
      {VELMORA_BINARY, "app-server", "proxy"}, {"HOME=" + home().string(), "PATH=/usr/bin:/bin"}, dir.path() / "err");
  v1::ClientFrame frame;
  auto& request = frame.set_request();
  request.id = 7;
  // FakeDaemon closes the connection after it has answered this request.
  request.set_server_shutdown_request();
  ASSERT_TRUE(client.write_raw(*v1::encode_frame(frame)));
  auto body = client.read_frame();
  ASSERT_TRUE(body);
  // The stand-in answers and closes; standard input is still open.
  EXPECT_EQ(client.wait_exit(), 0) << dovek_testing::read_file(dir.path() / "err");
}

// Without a daemon, the commands that need one say which socket nothing listens on and how to
// start it: with no socket at all, and with one that a daemon that is gone left behind.
TEST_F(DaemonCommandsTest, CommandsThatNeedADaemonFailWithoutOne) {
  // Begins with the parenthesis that closes the system error's text, which each expected message
  // inserts before it.
  const std::string advice = "); start one with `velmora app-server start`\n";
  for (const char* command : {"app-server proxy", "app-server attach"}) {
    Ran missing = velmora(command);
    EXPECT_EQ(missing.status, 1) << command;
    EXPECT_EQ(missing.err, "error: No Dovek daemon listens on " + paths.control_socket.string() +
                               " (No such file or directory" + advice)
        << command;

    // Made only after the first check, so proxy is also tried while the daemon's folder may not
    // exist at all.
    std::filesystem::create_directories(paths.dir);
    // Its listener closed, the socket file stays: a connection is refused.
    auto left = dovek_fs::unix_socket::listen(paths.control_socket, 0600);
    ASSERT_TRUE(left);
    ::close(*left);
    Ran refused = velmora(command);
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_EQ(refused.err,
              "error: No Dovek daemon listens on " + paths.control_socket.string() + " (Connection refused" + advice)
        << command;
    // Puts the next command back to having no socket file; otherwise its first run would be
    // refused instead of finding nothing.
    std::filesystem::remove(paths.control_socket);
  }
}

// `velmora app-server` on its standard input and output, driven by the terminal's own client.
TEST_F(DaemonCommandsTest, StdioServerAnswersTheSessionClient) {
  int pair[2];
  // A socket pair carries both directions, so one end can be the server's input and output at
  // once. SOCK_CLOEXEC keeps the client's end out of the child; a copy there would stop the server
  // from ever seeing its input end.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  dovek_process::Spec spec;
  spec.program = VELMORA_BINARY;
  spec.args = {"--trust-workspace", "app-server", "--listen", "stdio"};
  spec.env = dovek_daemon_link::fake::daemon_env(home());
  spec.cwd = home();
  spec.in = dovek_process::Stream::File;
  spec.out = dovek_process::Stream::File;
  spec.err = dovek_process::Stream::Null;
  // The same descriptor serves as standard input and output. The test closes its own copy after
  // the spawn, so that only the child keeps this end open.
  spec.files[0] = pair[1];
  spec.files[1] = pair[1];
  auto child = dovek_process::spawn(spec);
  ::close(pair[1]);
  ASSERT_TRUE(child) << child.error().message();

  dovek_async::Runtime rt(2, 1);
  auto ex = rt.executor();
  auto started =
      dovek_client::SessionClient::create(ex, dovek_client::transport::unix(ex, dovek_fs::file::Fd(pair[0])));
  // The handshake runs as a task on the runtime while the test thread blocks for its result.
  auto init = dovek_async::spawn(ex, dovek_daemon_link::initialize(std::nullopt, started.client)).wait();
  ASSERT_TRUE(init) << init.error().to_string();
  EXPECT_EQ(init->protocol_version, 52);
  EXPECT_EQ(init->server->version, "0.1.116");
  EXPECT_FALSE(init->installation_id.empty());
  // The client's end closes: the server ends with its input.
  { [[maybe_unused]] auto gone = std::move(started); }
  // Gives the raw wait status, so a normal exit is checked before the exit code is read.
  int status = (*child)->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Eleven kinds give nine phrases in the order of the list: an unspecified kind still counts as
// other work, while the unnamed values 9 and -1 add neither a phrase nor a stray separator.
TEST(DescribeBusyWork, PhrasesInOrder) {
  v1::WorkingSession s;
  s.kinds = {WorkKind::Unspecified,        WorkKind::Turn,   WorkKind::Approval,   WorkKind::UserInput,
             WorkKind::BackgroundCommands, WorkKind::Agents, WorkKind::Automation, WorkKind::Goal,
             WorkKind::CloudTasks,         WorkKind{9},      WorkKind{-1}};
  s.background_commands = {"a"};
  EXPECT_EQ(describe_busy_work(s),
            "other work, a running turn, an approval waiting, a question waiting, background processes (`a`), local "
            "agents at work, a scheduled loop, an active goal, cloud tasks");
}

TEST(LinePrinter, EachTextIsOneLineAnEmptyOneToo) {
  std::FILE* out = std::tmpfile();
  auto print = line_printer(out);
  print("Updating the Dovek daemon\u2026");
  print("");
  print("done");
  // A stream open for both reading and writing must be repositioned between the two; this also
  // flushes and goes back to the first line.
  std::rewind(out);
  std::string text;
  // `c` is an int so that EOF stays distinct from each byte value, which matters for the non-ASCII
  // bytes of the ellipsis.
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(out);
  EXPECT_EQ(text, "Updating the Dovek daemon\u2026\n\ndone\n");
}

}  // namespace
}  // namespace velmora::cmd::app_server
