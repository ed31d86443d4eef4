// The checks before the terminal trusts a desktop session server, against a stand-in server on a
// socket of the test's.

#include "dovek-chat/program/desktop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fstream>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "daemon-link/fake_daemon_testing.h"
#include "fs/unix_socket.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_chat::program::host::desktop {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;
using namespace std::chrono_literals;

// Each test gets its own temporary folder, and nothing is at `socket` until the test puts
// something there. The folder starts with the private mode that the check demands, so a test
// breaks one condition at a time and the refusal it sees has one cause.
class DesktopTest : public ::testing::Test {
 protected:
  // The mode that create_directories gives depends on the umask, so it is set outright; with group
  // bits left, as in 0750, every check here would end in kDirectoryNotPrivate.
  DesktopTest() {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  [[nodiscard]] std::expected<Checked, velmora_program::CliError> check(const fs::path& endpoint,
                                                                        bool interactive = true,
                                                                        std::chrono::milliseconds limit = 5000ms) {
    return run(connect_checked(endpoint, interactive, limit));
  }
  static dovek_daemon_link::fake::DaemonSpec desktop(dovek_daemon_link::fake::DaemonSpec spec = {}) {
    spec.holds_lock = false;
    return spec;
  }
  // Gives the refusal's text. NotRunning and TimedOut are values and not errors, so they also read
  // as "(no error)" and fail a comparison with one of the refusal constants.
  std::string error_of(const fs::path& endpoint) {
    auto r = check(endpoint);
    return r ? "(no error)" : r.error().display();
  }

  dovek_async::Runtime rt{2, 1};
  dovek_testing::TempDir dir;
  // Built from `dir`, and `socket` from this: members are initialized in the order of their
  // declaration, so these lines must keep their order.
  fs::path folder = dir.path() / "desktop" / "production";
  fs::path socket = folder / "runtime.sock";
};

TEST_F(DesktopTest, APrivateServerOfThisUserIsConnected) {
  dovek_daemon_link::fake::FakeDaemon server(
      socket, {}, desktop({.version = "9.9.9", .protocol = 60, .installation_id = "desk-1"}));
  auto r = check(socket, /*interactive=*/false);
  ASSERT_TRUE(r) << r.error().display();
  // A check without an error may still have found no server or run out of time, so the alternative
  // is tested as well.
  auto* connected = std::get_if<Connected>(&*r);
  ASSERT_TRUE(connected);
  // The installation id is what counts, not the protocol number.
  EXPECT_EQ(connected->initialized.installation_id, "desk-1");
  auto sent = server.initialize_requests();
  // One check sends exactly one initialize request. With `interactive` false, none of the
  // abilities listed below may be claimed in it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].client->name, "velmora-tui");
  EXPECT_EQ(sent[0].client->version, "0.1.116");
  EXPECT_FALSE(sent[0].interactive || sent[0].answers_user_input || sent[0].external_sessions ||
               sent[0].native_approvals || sent[0].plugin_organization);
}

TEST_F(DesktopTest, NothingThereIsNotRunning) {
  auto missing = check(socket);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(std::holds_alternative<NotRunning>(*missing));
  // A socket whose server has exited refuses the connection.
  auto stale = dovek_fs::unix_socket::listen(socket, 0600);
  ASSERT_TRUE(stale);
  ::close(*stale);
  // Closing the descriptor does not remove the path, so the socket file is still there with its
  // private mode; this covers a refused connect, while the case above covers a missing file.
  auto refused = check(socket);
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_TRUE(std::holds_alternative<NotRunning>(*refused));
}

TEST_F(DesktopTest, FilesThatAreNotPrivateOrRedirectedAreRefused) {
  {
    dovek_daemon_link::fake::FakeDaemon server(socket, {}, desktop());
    ::chmod(socket.c_str(), 0660);
    // Each wrong mode is put back before the next one is set. Were the socket still 0660 when the
    // folder becomes 0750, the next expectation could not tell which of the two was refused.
    EXPECT_EQ(error_of(socket), kSocketNotPrivate);
    ::chmod(socket.c_str(), 0600);
    ::chmod(folder.c_str(), 0750);
    EXPECT_EQ(error_of(socket), kDirectoryNotPrivate);
    ::chmod(folder.c_str(), 0700);
    // A private folder reached through a link.
    fs::create_directory_symlink(folder, dir.path() / "link");
    EXPECT_EQ(error_of(dir.path() / "link" / "runtime.sock"), kRedirected);
    // No link is involved here: a "." in the path is enough for the refusal, so an endpoint has to
    // be given in its plain form.
    EXPECT_EQ(error_of(folder / "." / "runtime.sock"), kRedirected);
  }
  std::ofstream(socket) << "";
  ::chmod(socket.c_str(), 0600);
  // The mode is the private 0600, but the path holds an ordinary file: the right mode alone does
  // not make an endpoint.
  EXPECT_EQ(error_of(socket), kSocketNotPrivate);
}

TEST_F(DesktopTest, TheServerMustInitializeWithAnIdentity) {
  {
    dovek_daemon_link::fake::FakeDaemon refusing(
        socket, {}, desktop({.initialize = dovek_daemon_link::fake::DaemonSpec::Initialize::Error}));
    EXPECT_EQ(error_of(socket), kNotInitialized);
  }
  {
    dovek_daemon_link::fake::FakeDaemon other(
        socket, {}, desktop({.initialize = dovek_daemon_link::fake::DaemonSpec::Initialize::OtherReply}));
    // A reply of another kind counts as a different protocol, while the error reply above counts
    // as a failed initialization.
    EXPECT_EQ(error_of(socket), kIncompatible);
  }
  // An empty installation id is refused like a wrong reply, since attach_session has to compare
  // that id with the one stored in its target.
  dovek_daemon_link::fake::FakeDaemon anonymous(socket, {}, desktop({.installation_id = ""}));
  EXPECT_EQ(error_of(socket), kIncompatible);
}

TEST_F(DesktopTest, AServerThatDoesNotAnswerTimesOut) {
  dovek_daemon_link::fake::FakeDaemon silent(socket, {}, desktop({.answers = false}));
  // The short limit keeps the test from waiting the default 5 s. Running out of time is a value
  // and not an error, hence the check for success first.
  auto r = check(socket, true, 300ms);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(std::holds_alternative<TimedOut>(*r));
}

// The listener's credentials are taken when it starts listening: bound by this user, listening
// as another. Only a privileged test run can make such a peer.
TEST_F(DesktopTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to change its user id";
  // The child reports through this pipe. Without it the parent could look at the path before the
  // child has bound it and find nothing running.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // The order matters: the file is bound and made private while the child is still root, so the
    // checks of the files pass, and the user id changes just before listen, so that only the
    // peer's user differs.
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::chmod(socket.c_str(), 0600) == 0 && ::setuid(65534) == 0 && ::listen(fd, 4) == 0;
    (void)!::write(ready[1], ok ? "1" : "0", 1);
    ::pause();
    // The child must not return into the test runner, where it would go on as a second copy of the
    // parent.
    std::_Exit(0);
  }
  char c = 0;
  // Blocks until the child has tried to listen; the byte is '1' only if every step worked.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(error_of(socket), kOtherUser);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(DesktopTest, AttachingChecksTheServersIdentity) {
  v1::Request open;
  open.set_thread_resume_request().session_id = "s1";
  // Without a socket the call fails before any server is needed; none is running for this case or
  // the next. The request is copied into each target, so the same one serves all of them.
  auto no_socket = run(attach_session({.socket = std::nullopt, .identity = "desk-1", .open = open}));
  ASSERT_FALSE(no_socket);
  EXPECT_EQ(no_socket.error().message, "Desktop session attachment is unavailable on this platform");

  // What connect_checked returns as the value NotRunning becomes an error here, with a text for
  // the user.
  auto closed = run(attach_session({.socket = socket, .identity = "desk-1", .open = open}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "Desktop\u2019s background server is not running. Open Desktop to reconnect.");

  // This server passes every check of connect_checked; only its id "desk-2" differs from the
  // target's "desk-1", and that alone stops the attachment.
  dovek_daemon_link::fake::FakeDaemon server(socket, {}, desktop({.installation_id = "desk-2"}));
  auto changed = run(attach_session({.socket = socket, .identity = "desk-1", .open = open}));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message,
            "Desktop\u2019s server changed. Select the session again in Roriro Dizad Oridavi.");
  {
    auto attached = run(attach_session({.socket = socket, .identity = "desk-2", .open = open}));
    ASSERT_TRUE(attached) << attached.error().display();
    EXPECT_TRUE(attached->reply.thread_info());
  }
  // The stand-in answers a listing with an error reply: passed on.
  v1::Request list;
  list.set_session_list_request();
  auto refused = run(attach_session({.socket = socket, .identity = "desk-2", .open = list}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the fake daemon does not serve this");
}

}  // namespace
}  // namespace dovek_chat::program::host::desktop
