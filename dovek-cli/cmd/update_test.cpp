// The update command's lines and its daemon restart, the daemon's update worker in this process
// with stand-in installs, and the worker through the real program.

#include "dovek-cli/cmd/update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "async/race.h"
#include "async/runtime.h"
#include "config/paths.h"
#include "daemon-link/lock.h"
#include "dovek-cli/cmd/daemon_update.h"
#include "formats/protobuf.h"
#include "log/log.h"
#include "process/child.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::update {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;
using velmora_program::update_run::OutcomeKind;
using velmora_program::update_run::UpdateOutcome;

// Reads the whole stream from its start. The rewind is needed because `report` has just written:
// it moves back from the end and is the positioning call C requires between writing and reading
// one stream.
std::string contents(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

// Spelled out here instead of taken from `kManualInstall`, so that a change to the text users see
// has to be made in the test as well.
constexpr const char* kManual =
    "Manual install: curl -fsSL -o velmora-install.sh https://assets.velmora.dev/install.sh && less "
    "velmora-install.sh && sh velmora-install.sh\n";
// Follows the manual install line for `NoPermission` alone; the `Unsupported` and `Failed` rows
// expect their text to end before it.
constexpr const char* kPath =
    "This installs to a user-writable bin directory by default; make sure that directory appears before the old "
    "install directory in PATH.\n";

// Hands `report` outcomes built by hand and a temporary file for each stream. An empty expected
// text is a check too: it requires that nothing went to that stream.
TEST(UpdateReport, EachOutcomeKindHasItsLinesStreamAndStatus) {
  struct Case {
    // Filled in the order current version, message, latest version, kind.
    UpdateOutcome outcome;
    int status;
    std::string out;
    std::string err;
  };
  // The `Installed` rows carry the message "installed", which is missing from their expected text
  // because that branch prints the versions instead. In the last row the whole title-setting
  // sequence has to go, its payload "owned" included, which leaves '1.0' between the quotes.
  const Case cases[] = {
      {{"0.1.116", "Automatic updates are off", std::nullopt, OutcomeKind::NotAttempted},
       0,
       "Automatic updates are off\n",
       ""},
      {{"0.1.116", "Velmora is up to date (0.1.116)", "0.1.116", OutcomeKind::UpToDate},
       0,
       "Velmora is up to date (0.1.116)\n",
       ""},
      {{"0.1.116", "installed", "0.1.117", OutcomeKind::Installed},
       0,
       "Velmora update installed: 0.1.116 -> 0.1.117.\nRestart existing Velmora sessions to use the new version.\n",
       ""},
      {{"0.1.116", "installed", std::nullopt, OutcomeKind::Installed},
       0,
       "Velmora update installed: 0.1.116 -> ?.\nRestart existing Velmora sessions to use the new version.\n",
       ""},
      {{"0.1.116", "another update is already running", std::nullopt, OutcomeKind::Busy},
       0,
       "Velmora update skipped: another update is already running\n",
       ""},
      {{"0.1.116", "cannot write /opt/velmora", std::nullopt, OutcomeKind::NoPermission},
       1,
       "",
       std::string("Velmora update failed: cannot write /opt/velmora\n") + kManual + kPath},
      {{"0.1.116", "not here", std::nullopt, OutcomeKind::Unsupported},
       1,
       "",
       std::string("Velmora update failed: not here\n") + kManual},
      {{"0.1.116", "feed unreachable", std::nullopt, OutcomeKind::Failed},
       1,
       "",
       std::string("Velmora update failed: feed unreachable\n") + kManual},
      // What the release feed named is quoted inert.
      {{"0.1.116", "release version '1.0\x1b]0;owned\x07' is not plain semver", std::nullopt, OutcomeKind::Failed},
       1,
       "",
       std::string("Velmora update failed: release version '1.0' is not plain semver\n") + kManual},
  };
  for (const auto& c : cases) {
    // New files for each row, so that text from an earlier row cannot satisfy a later one.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(report(c.outcome, out, err), c.status) << c.outcome.message;
    EXPECT_EQ(contents(out), c.out);
    EXPECT_EQ(contents(err), c.err);
    std::fclose(out);
    std::fclose(err);
  }
}

// `progress_message` ends in `print_step`, so both calls must give the same arrow prefix and one
// newline each.
TEST(UpdateLines, AStepIsOneArrowLine) {
  testing::internal::CaptureStdout();
  progress_message(dovek_updater::progress::Checking{});
  print_step("Updating the Dovek daemon...");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "==> Checking for updates...\n==> Updating the Dovek daemon...\n");
}

// The command with the updater's own install, against a release feed on loopback.
TEST(UpdateCommand, ProgressLinesThenTheOutcomeFromTheFeed) {
  struct Case {
    const char* latest;
    int status;
    std::string out;
    std::string err_start;
  };
  // Both rows rest on the program under test calling itself 0.1.116, so a change of its version
  // has to be followed here. The first feed text ends in a newline and must still compare equal to
  // that version. The second names a newer version, but the feed registers no route besides
  // `latest`, so the run gets as far as the "Updating" step and then fails with status 1.
  const Case cases[] = {
      {"0.1.116\n", 0, "==> Checking for updates...\nVelmora is up to date (0.1.116)\n", ""},
      {"0.1.117", 1, "==> Checking for updates...\n==> Updating Velmora from 0.1.116 to 0.1.117\n",
       "Velmora update failed: "},
  };
  for (const auto& c : cases) {
    // A home and a feed for each row, so that no lock or saved state is carried from one run to
    // the next.
    dovek_testing::TempHome home;
    dovek_testing::HttpServer feed;
    feed.on("GET", "/releases/cli/latest",
            [&](const dovek_testing::HttpRequest&) { return dovek_testing::HttpResponse::text(200, c.latest); });
    auto paths = *dovek_config::paths::Paths::from_root(home.state_root());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Default arguments name no host, which keeps `run` on the local path.
    auto status =
        run(velmora_program::UpdateArgs{}, paths, home.env(),
            [&](velmora_program::update_run::UpdateRequest r, const velmora_program::update_run::Progress& p) {
              // The request is taken by value, so the feed address can be replaced in this copy
              // while its other fields reach the platform's installer as `run_update` set them.
              r.feed_url = feed.base_url() + "/releases/cli";
              return velmora_program::update_run::platform_install(r, p);
            });
    // Progress and outcome share standard output, so one comparison also fixes their order.
    // Nothing holds the daemon's lock in this home, which is why the up-to-date row expects no
    // line about the daemon.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.latest;
    const std::string errors = testing::internal::GetCapturedStderr();
    // Compared by its beginning, as the rest of the text depends on how the download failed.
    EXPECT_TRUE(errors.starts_with(c.err_start)) << errors;
    // A failed update is still a value, status 1; the error side of the result is for failures
    // that `report` does not print.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
  }
}

// Gives the tests a private home in which a daemon can be made to seem alive or absent. A test
// without `hold_daemon_lock` sees no daemon; one that holds it makes `update_daemon` start
// whatever `program` wrote. The proxy helpers serve the tests that need an update to hang on the
// network.
class UpdateDaemonTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  // A stand-in for the new program: records its arguments and exits with `code`.
  fs::path program(int code) {
    fs::path p = home() / "velmora-new";
    // Arguments are appended, so each start adds a line and a second start would show. The "out"
    // line gives the script output of its own, which a quiet update has to discard.
    dovek_testing::write_file(p, "#!/bin/sh\necho \"$@\" >> '" + (home() / "args").string() + "'\necho out\nexit " +
                                     std::to_string(code) + "\n");
    // Sets the execute bit, without which the spawn would fail before the script could record
    // anything.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // A proxy on 127.0.0.1 that takes connections and never answers; -1 when it cannot listen.
  static int silent_proxy() {
    // Close-on-exec keeps the listener out of the programs the tests spawn.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one at bind; `through_proxy` asks for it
    // afterwards.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return -1;
    }
    // Nothing accepts on this socket. The kernel completes connections into the backlog by itself,
    // so a client believes it is connected and then waits for an answer. The caller owns the
    // descriptor and closes it.
    return fd;
  }
  // The test home's environment, with HTTPS through `proxy`.
  dovek_env::Environment through_proxy(int proxy) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    (void)::getsockname(proxy, reinterpret_cast<sockaddr*>(&addr), &len);
    return dovek_env::Environment({{"HOME", home().string()},
                                   {"PATH", "/usr/bin:/bin"},
                                   {"https_proxy", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}},
                                  home());
  }
  // Holds the daemon's lock as a running daemon does.
  std::optional<dovek_fs::file::Fd> hold_daemon_lock() {
    // The caller has to keep the returned descriptor for as long as the daemon is to seem alive.
    // An empty result means the lock could not be taken, which tests assert before they go on.
    auto fd = dovek_daemon_link::acquire_lock(dovek_daemon_link::DaemonPaths::create(state_root()));
    if (!fd) return std::nullopt;
    return std::move(*fd);
  }
  std::string args() const { return dovek_testing::read_file(home() / "args"); }
  dovek_env::Environment env_{{{"PATH", "/usr/bin:/bin"}}, {}};
};

// Not quiet, so a wrongly taken path would show twice: as the step line on standard output and as
// the file the script writes.
TEST_F(UpdateDaemonTest, NoDaemonRunningStartsNothing) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(update_daemon(program(0), paths(), /*quiet=*/false, env_));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(home() / "args"));
}

// One held lock covers three updates: a child that succeeds, one that exits with 1, and a program
// that does not exist.
TEST_F(UpdateDaemonTest, ARunningDaemonIsUpdatedByTheNewProgram) {
  auto held = hold_daemon_lock();
  ASSERT_TRUE(held);
  testing::internal::CaptureStdout();
  // The capture works on the descriptor, so the script's "out" would appear in it if the child had
  // inherited standard output.
  EXPECT_TRUE(update_daemon(program(0), paths(), /*quiet=*/true, env_));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // One exact line shows both the arguments and that the program was started once.
  EXPECT_EQ(args(), "app-server update\n");

  // The script ran and exited with 1, so the error is the fixed advice to retry, without a cause
  // from the system.
  auto failed = update_daemon(program(1), paths(), /*quiet=*/true, env_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "The Velmora binary is installed, but the Dovek daemon was not updated. Run velmora app-server update to "
            "retry.");
  // Here the spawn itself fails. That error has its own text, and the system's message follows the
  // colon, so only the beginning is compared.
  auto missing = update_daemon(home() / "nowhere", paths(), /*quiet=*/true, env_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("Could not start the Dovek daemon update: "))
      << missing.error().display();
}

// Pins the stored form of the record, which a different version of the program may have to read,
// along with its permissions.
TEST(RemoteOperation, RecordBytes) {
  dovek_testing::TempDir dir;
  ASSERT_TRUE(daemon_update::try_lock_remote_operation(dir.path()));
  v1::DaemonUpdateOperation op;
  op.id = "a";
  op.state = v1::DaemonUpdateState::Running;
  ASSERT_TRUE(daemon_update::save_remote_operation(dir.path(), op));
  const fs::path file = dir.path() / "update" / "remote-operation.pb";
  // Just the two fields that were set are on disk: the id as tag, length and its one letter, then
  // the state as tag and value. The unset message takes no bytes.
  EXPECT_EQ(dovek_testing::read_file(file), std::string("\x0a\x01\x61\x10\x01", 5));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must allow reading and writing to the owner
  // and nothing to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An operation with every field at its default encodes to no bytes. The empty file also shows
  // that a save replaces the earlier record and does not append to it.
  ASSERT_TRUE(daemon_update::save_remote_operation(dir.path(), v1::DaemonUpdateOperation{}));
  EXPECT_EQ(dovek_testing::read_file(file), "");
}

// The result has two layers: the outer one tells whether the attempt itself worked, the inner one
// whether the lock was obtained. Both attempts come from one process, so the lock has to exclude
// by open file and not by process, as POSIX record locks would.
TEST(RemoteOperation, ASecondLockIsRefusedAtOnce) {
  dovek_testing::TempDir dir;
  auto first = daemon_update::try_lock_remote_operation(dir.path());
  ASSERT_TRUE(first && *first);
  auto second = daemon_update::try_lock_remote_operation(dir.path());
  // Refusal is an ordinary answer: the outer result succeeds and the inner one is empty.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Letting go of the first holder is all it takes for the third attempt to succeed.
  first->reset();
  auto third = daemon_update::try_lock_remote_operation(dir.path());
  ASSERT_TRUE(third && *third);
}

// Each event's text replaces only the message; the data an event carries is not shown, and a
// record that cannot be written is logged while the update goes on.
TEST(RemoteOperation, ProgressIsRecordedWithTheEventsText) {
  namespace p = dovek_updater::progress;
  // `Updating` and `Downloading` share one text, and the versions, platform and path they carry
  // must not appear in it. These texts end in the single ellipsis character, unlike the terminal's
  // progress lines, which use three dots.
  const std::vector<std::pair<dovek_updater::UpdateProgress, std::string>> rows = {
      {p::Checking{}, "Checking for updates\u2026"},
      {p::Updating{"0.1.116", "0.1.117"}, "Downloading Velmora\u2026"},
      {p::Downloading{"darwin", "arm64"}, "Downloading Velmora\u2026"},
      {p::Verifying{}, "Verifying the update\u2026"},
      {p::Installing{"/Applications/Velmora.app"}, "Installing Velmora\u2026"},
  };
  dovek_testing::TempDir dir;
  v1::DaemonUpdateOperation op;
  op.id = "a";
  op.state = v1::DaemonUpdateState::Running;
  // Differs from every expected text, so the first row too has to change the message.
  op.message = "before";
  // The same operation goes through all the rows, which shows that id and state outlast repeated
  // updates of the message.
  for (const auto& [event, text] : rows) {
    daemon_update::persist_progress(op, dir.path(), event);
    auto written = dovek_formats::protobuf::decode<v1::DaemonUpdateOperation>(
        dovek_testing::read_file(dir.path() / "update" / "remote-operation.pb"));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->id, "a");
    EXPECT_EQ(written->state, v1::DaemonUpdateState::Running);
    EXPECT_EQ(written->message, text);
  }
  // The record's folder is a file: nothing can be written.
  dovek_testing::TempDir blocked;
  dovek_testing::write_file(blocked.path() / "update", "");
  dovek_log::Capture capture;
  daemon_update::persist_progress(op, blocked.path(), p::Checking{});
  auto events = capture.events();
  // The failed write reaches the test through the log, and it has to be logged once, not repeated.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "could not persist update progress");
}

// Runs the daemon's update worker inside the test process with an install supplied by the test.
// The record file is then the way to see what the worker did, during the install as well as after
// it.
class WorkerTest : public UpdateDaemonTest {
 protected:
  v1::DaemonUpdateOperation record() const {
    auto op = dovek_formats::protobuf::decode<v1::DaemonUpdateOperation>(
        dovek_testing::read_file(state_root() / "update" / "remote-operation.pb"));
    // An undecodable record becomes a default operation, so that the caller's comparison fails
    // with a readable difference and no empty result is dereferenced.
    return op ? *op : v1::DaemonUpdateOperation{};
  }
  // Runs the worker; its standard output is returned in `out`.
  [[nodiscard]] std::expected<int, velmora_program::CliError> work(const velmora_program::update_run::Install& install,
                                                                   std::string& out) {
    // The install runs while this capture is open, and googletest allows one capture of a stream
    // at a time, so an install passed in here must not start its own.
    testing::internal::CaptureStdout();
    auto r = daemon_update::run_worker(paths(), env_, install);
    out = testing::internal::GetCapturedStdout();
    return r;
  }
};

// Follows one operation through its life: running as soon as the install begins, its message
// replaced by each step, then succeeded under the same id.
TEST_F(WorkerTest, ACurrentInstallationEndsSucceededWithItsProgressRecorded) {
  std::vector<v1::DaemonUpdateOperation> seen;
  std::string out;
  auto r = work(
      [&](const velmora_program::update_run::UpdateRequest&, const velmora_program::update_run::Progress& p)
          -> std::expected<UpdateOutcome, velmora_program::update_run::UpdateError> {
        seen.push_back(record());  // before any step: what "ready" announced
        p(dovek_updater::progress::Checking{});
        p(dovek_updater::progress::Downloading{"darwin", "arm64"});
        p(dovek_updater::progress::Verifying{});
        // Three events came before this read, and the record shows the last of them, since each
        // one overwrites the message.
        seen.push_back(record());
        return UpdateOutcome{"0.1.116", "Velmora is up to date (0.1.116)", "0.1.116", OutcomeKind::UpToDate};
      },
      out);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(out, "ready\n");
  // Two snapshots are taken per install, so this count also shows that the install was called
  // once.
  ASSERT_EQ(seen.size(), 2u);
  const std::string id = seen[0].id;
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  ASSERT_EQ(id.size(), 36u);
  // The version digit opens the third group: 8 digits, a hyphen, 4 digits and a hyphen put it at
  // index 14, and 4 marks a random UUID.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(seen[0].state, v1::DaemonUpdateState::Running);
  EXPECT_EQ(seen[0].message, "Checking for updates\u2026");
  EXPECT_EQ(seen[1].id, id);
  EXPECT_EQ(seen[1].message, "Verifying the update\u2026");
  auto last = record();
  EXPECT_EQ(last.id, id);
  EXPECT_EQ(last.state, v1::DaemonUpdateState::Succeeded);
  EXPECT_EQ(last.message, "Velmora and its daemon are up to date.");
}

// Covers a failure before the install and one from the install itself. Both must end in the same
// way: "ready" on standard output, status 1, a failed record with the reason, and a log entry.
TEST_F(WorkerTest, FailuresEndFailedWithTheirText) {
  struct Case {
    bool hold_update_lock;
    std::expected<UpdateOutcome, velmora_program::update_run::UpdateError> install;
    std::string message;
  };
  // The install of the first row would return an outcome, not an error, so its expected message
  // can only come from the update lock.
  const Case cases[] = {
      {true, UpdateOutcome{}, "another update is already running"},
      {false, std::unexpected(velmora_program::update_run::UpdateError::other("feed unreachable")), "feed unreachable"},
  };
  for (const auto& c : cases) {
    // A fresh update.lock is another run's.
    if (c.hold_update_lock) dovek_testing::write_file(paths().update_lock_file(), "4242");
    dovek_log::Capture capture;
    std::string out;
    auto r = work([&](const velmora_program::update_run::UpdateRequest&,
                      const velmora_program::update_run::Progress&) { return c.install; },
                  out);
    ASSERT_TRUE(r);
    // The failure is a status inside a successful result; the reason is kept in the record.
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(out, "ready\n");
    EXPECT_EQ(record().state, v1::DaemonUpdateState::Failed);
    EXPECT_EQ(record().message, c.message);
    bool logged = false;
    // Searches all the events, since others may be logged in the same run.
    for (const auto& e : capture.events()) logged |= e.message == "remote device update failed";
    EXPECT_TRUE(logged);
    // Clears the way for the next row, which would otherwise be refused by the leftover lock.
    // Where no file is left, the removal just returns false.
    fs::remove(paths().update_lock_file());
  }
}

// The lock is held by the test, which stands in for a first worker. The second one must answer
// "ready" with status 0 all the same, without running the install or creating a record.
TEST_F(WorkerTest, ASecondWorkerSaysReadyAndLeavesTheRecord) {
  auto held = daemon_update::try_lock_remote_operation(state_root());
  ASSERT_TRUE(held && *held);
  std::string out;
  bool ran = false;
  auto r = work(
      [&](const velmora_program::update_run::UpdateRequest&, const velmora_program::update_run::Progress&)
          -> std::expected<UpdateOutcome, velmora_program::update_run::UpdateError> {
        ran = true;
        return UpdateOutcome{};
      },
      out);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(out, "ready\n");
  EXPECT_FALSE(ran);
  // The test's holder writes no record, so a file here could only be the second worker's.
  EXPECT_FALSE(fs::exists(state_root() / "update" / "remote-operation.pb"));
}

// The progress lines and the worker's "ready" are for a reader that may be gone: through the real
// program, a standard output that takes nothing changes neither the status nor what goes to
// standard error.
TEST_F(WorkerTest, LinesThatCannotBeWrittenFailNothing) {
  // With this lock taken, the worker goes the way of a second worker: it says "ready" and ends
  // with 0 without needing the feed. The plain update does not stop at this lock and gets as far
  // as the refused connection.
  auto held = daemon_update::try_lock_remote_operation(state_root());
  ASSERT_TRUE(held && *held);
  struct Case {
    const char* args;
    int status;
    const char* err_start;
  };
  // The release feed goes through a proxy that refuses at once.
  for (const auto& c : {Case{"daemon-update-worker", 0, ""}, Case{"update", 1, "Velmora update failed: "}}) {
    // Writes to /dev/full fail with "no space left", which puts every line for standard output to
    // the test. `env -i` empties the environment first, so the program sees just the three
    // variables named here and no proxy setting of the machine.
    const std::string cmd = "env -i HOME='" + home().string() +
                            "' PATH=/usr/bin:/bin https_proxy=http://127.0.0.1:1 '" + VELMORA_BINARY + "' " + c.args +
                            " >/dev/full 2>'" + (home() / "err").string() + "' </dev/null";
    const int raw = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << c.args;
    const std::string err = dovek_testing::read_file(home() / "err");
    EXPECT_TRUE(err.starts_with(c.err_start)) << c.args << ": " << err;
    // Needed beside the check of the beginning, which an empty prefix passes whatever the text is:
    // a line that could not be written must not surface as an error of the command.
    EXPECT_EQ(err.find("error: "), std::string::npos) << c.args << ": " << err;
  }
}

// Ctrl-C, a closed terminal or SIGTERM while the update waits on the release feed: the program
// still ends by the signal, and the next run is not told that another update is running.
TEST_F(UpdateDaemonTest, AnInterruptedUpdateLeavesNoLockBehind) {
  // The proxy keeps each run waiting on the feed, so that the signal arrives while the update lock
  // is held.
  const int proxy = silent_proxy();
  ASSERT_GE(proxy, 0);
  const dovek_env::Environment env = through_proxy(proxy);
  const fs::path lock = paths().update_lock_file();
  // All rounds share one lock path. A file left by one round would also satisfy the next round's
  // wait too early, so its removal matters beyond the check at the end.
  for (int signo : {SIGINT, SIGHUP, SIGTERM}) {
    auto child = dovek_process::spawn({.program = VELMORA_BINARY,
                                       .args = {"update"},
                                       .env = env,
                                       .out = dovek_process::Stream::Null,
                                       .err = dovek_process::Stream::Null});
    ASSERT_TRUE(child);
    const pid_t pid = (*child)->pid();
    // Once the run holds the lock and catches the signal.
    ASSERT_TRUE(dovek_testing::wait_until([&] {
      // The kernel lists caught signals as a mask of 16 hexadecimal digits, which start 8
      // characters after the label's first one. Signal n is bit n-1: SIGINT, 2, is mask 0x2 and
      // SIGTERM, 15, is 0x4000. Both conditions are needed, because a signal sent before the
      // handler is in place would end the program by default action, with no chance to remove the
      // lock.
      const std::string status = dovek_testing::read_file("/proc/" + std::to_string(pid) + "/status");
      const size_t at = status.find("SigCgt:\t");
      return fs::exists(lock) && at != std::string::npos &&
             (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (signo - 1))) != 0;
    })) << signo;
    ASSERT_EQ(::kill(pid, signo), 0);
    const dovek_process::ExitStatus ended{(*child)->wait()};
    // Ending by the signal differs from exiting with a status: a parent such as a shell can tell
    // that the run was interrupted.
    EXPECT_EQ(ended.signal(), signo);
    EXPECT_FALSE(fs::exists(lock)) << signo;
  }
  ::close(proxy);
}

// Ctrl-C while the daemon's update worker waits on the release feed: the worker lets go of the
// update's lock as it ends, and the daemon then reads the operation as stopped, so that the
// asking device may start it again.
TEST_F(UpdateDaemonTest, AnInterruptedWorkerLeavesTheOperationStopped) {
  const int proxy = silent_proxy();
  ASSERT_GE(proxy, 0);
  const dovek_env::Environment env = through_proxy(proxy);
  const fs::path lock = paths().update_lock_file();
  auto child = dovek_process::spawn({.program = VELMORA_BINARY,
                                     .args = {"daemon-update-worker"},
                                     .env = env,
                                     .out = dovek_process::Stream::Null,
                                     .err = dovek_process::Stream::Null});
  ASSERT_TRUE(child);
  const pid_t pid = (*child)->pid();
  // The same wait as for the plain update, for SIGINT alone: the lock must exist and the handler
  // must be in place before the signal is sent.
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    const std::string status = dovek_testing::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigCgt:\t");
    return fs::exists(lock) && at != std::string::npos &&
           (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
  }));
  // Works on the same state folder as the spawned worker, as the daemon would, and learns of the
  // operation from there.
  daemon_update::DaemonUpdateControl control(state_root(), VELMORA_BINARY, env);
  dovek_async::Runtime rt(2, 1);
  // Two layers again: `into` fills the optional when the call completes, and the result inside it
  // tells success from error.
  std::optional<std::expected<v1::DaemonUpdateResponse, v1::Error>> running;
  dovek_async::block_on(rt.executor(), dovek_async::into(control.update(/*start=*/false), running));
  ASSERT_TRUE(*running && (*running)->operation);
  // Establishes that the operation counts as running while the worker lives; without it, the
  // failed state read later would not show that the interruption made the difference.
  EXPECT_EQ((*running)->operation->state, v1::DaemonUpdateState::Running);

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const dovek_process::ExitStatus ended{(*child)->wait()};
  EXPECT_EQ(ended.signal(), SIGINT);
  EXPECT_FALSE(fs::exists(lock));
  std::optional<std::expected<v1::DaemonUpdateResponse, v1::Error>> after;
  // Asked without `start`, so that the answer describes the interrupted operation and no new one
  // is begun.
  dovek_async::block_on(rt.executor(), dovek_async::into(control.update(/*start=*/false), after));
  ASSERT_TRUE(*after && (*after)->operation);
  EXPECT_EQ((*after)->operation->state, v1::DaemonUpdateState::Failed);
  // The text tells an abandoned operation from one whose worker recorded a failure of its own,
  // such as an unreachable feed.
  EXPECT_EQ((*after)->operation->message, daemon_update::kStale);
  ::close(proxy);
}

// The daemon's control starts the real program's worker and reads back the operation it keeps.
TEST_F(UpdateDaemonTest, TheControlReadsTheRealWorkersOperation) {
  // Built afresh with the test's HOME, so that the real program started from it works in the
  // temporary home.
  dovek_env::Environment env({{"PATH", "/usr/bin:/bin"}, {"HOME", home().string()}}, home());
  daemon_update::DaemonUpdateControl control(state_root(), VELMORA_BINARY, env);
  dovek_async::Runtime rt(2, 1);
  std::optional<std::expected<v1::DaemonUpdateResponse, v1::Error>> started;
  // `start` makes the control launch the worker; the answer already has to carry the new operation
  // and its id.
  dovek_async::block_on(rt.executor(), dovek_async::into(control.update(/*start=*/true), started));
  ASSERT_TRUE(*started) << (*started).error().message;
  ASSERT_TRUE((*started)->operation);
  const std::string id = (*started)->operation->id;
  EXPECT_EQ(id.size(), 36u);
  // The release feed is out of reach here: whatever it answers, the operation comes to an end.
  std::optional<v1::DaemonUpdateOperation> last;
  // Each poll merely reads, so waiting cannot start a second operation. An error, a missing
  // operation or one still running leaves `last` empty, and the poll is repeated.
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    std::optional<std::expected<v1::DaemonUpdateResponse, v1::Error>> read;
    dovek_async::block_on(rt.executor(), dovek_async::into(control.update(/*start=*/false), read));
    if (*read && (*read)->operation && (*read)->operation->state != v1::DaemonUpdateState::Running)
      last = (*read)->operation;
    return last.has_value();
  }));
  // The same id as at the start shows that the end belongs to the operation begun here. Its state
  // is left open, since success and failure are both possible ends, but some message has to be
  // there.
  EXPECT_EQ(last->id, id);
  EXPECT_FALSE(last->message.empty());
}

}  // namespace
}  // namespace velmora::cmd::update
