/*
 * Runs the real `serve` loop on a socket under the fixture's state root, with a supervisor whose
 * hosts come from a script. The tests talk to it from their own thread, through the blocking `ask`
 * or with raw bytes where the exact request or reply matters. `start` has to come before any
 * exchange, and `TearDown` raises the shutdown flag and waits for the loop.
 */
#include "dovek-remote/local_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "async/runtime.h"
#include "async/task.h"
#include "async/unix_listener.h"
#include "dovek-remote/host_testing.h"
#include "dovek-remote/local.h"
#include "dovek-remote/settings_testing.h"
#include "dovek-remote/supervisor.h"
#include "fs/unix_socket.h"

namespace dovek_remote::local {
namespace {

using namespace std::chrono_literals;
namespace st = dovek_remote::status;

class LocalServeTest : public settings_testing::RemoteSettingsHome {
 protected:
  // The socket is already listening when the task is spawned, so a test may connect as soon as
  // this returns, even if `serve` has not run yet.
  void start(ServeOptions options = {}) {
    std::filesystem::create_directories(socket.parent_path());
    auto fd = dovek_fs::unix_socket::listen(socket, 0600);
    ASSERT_TRUE(fd);
    task.emplace(dovek_async::spawn(
        rt.executor(), serve(dovek_async::UnixListener(rt.executor(), *fd), sup, shutdown, std::move(options))));
  }
  // Waits for the loop before the fixture's members go away. `task` is empty when a test has
  // already waited for it and reset it.
  void TearDown() override {
    shutdown.set();
    if (task) task->wait();
  }
  // Sends `bytes` as they are and reads until the daemon closes the connection. A daemon that
  // closes at once may do so before the bytes are sent: `may_refuse` allows that.
  std::string raw(std::string_view bytes, bool may_refuse = false) const {
    auto fd = dovek_fs::unix_socket::connect(socket);
    EXPECT_TRUE(fd);
    if (!fd) return {};
    (void)dovek_fs::unix_socket::set_timeouts(fd->get(), std::chrono::seconds(10));
    // With `MSG_NOSIGNAL`, sending to a connection the daemon has closed returns an error instead
    // of ending the test process with SIGPIPE.
    const ssize_t sent = ::send(fd->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (!may_refuse) {
      EXPECT_EQ(sent, static_cast<ssize_t>(bytes.size()));
    }
    std::string got;
    char buf[512];
    // Stops at end of stream and also on an error such as the receive timeout, so a daemon that
    // never closes cannot hang the test for good.
    for (ssize_t n; (n = ::read(fd->get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }

  // Declared before the supervisor and the task handle because members are destroyed in reverse
  // order: the runtime they were built on goes after them.
  dovek_async::Runtime rt{2, 1};
  std::shared_ptr<host_testing::Script> script = std::make_shared<host_testing::Script>();
  std::shared_ptr<supervisor::Supervisor> sup =
      supervisor::Supervisor::create(paths(), host_testing::scripted(script), rt.loop(0), rt.blocking_executor());
  dovek_app_server::daemon::ShutdownFlag shutdown;
  std::filesystem::path socket = state_root() / "app-server" / "remote-control.sock";
  std::optional<dovek_async::TaskHandle<void>> task;
};

TEST_F(LocalServeTest, AnswersStatusAndApplyThroughTheClient) {
  start();
  // The outer result says whether the exchange worked, the inner one whether the daemon answered
  // with a status or an error, hence the two checks.
  auto off = ask(socket, Request::Status, 2s);
  ASSERT_TRUE(off && *off);
  EXPECT_EQ(**off, (st::RelayStatus{st::Off{}}));

  write("installation_id = \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\"\nname = \"Studio\"\n");
  auto applied = ask(socket, Request::Apply, 2s);
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ(script->made, (std::vector<std::string>{"Studio"}));

  // An array left open makes the settings file invalid. The exchange itself succeeds, and the
  // parse error arrives inside the reply.
  write("name = [\n");
  auto failed = ask(socket, Request::Apply, 2s);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_TRUE(failed->error().starts_with(file().string() + " is invalid")) << failed->error();
}

TEST_F(LocalServeTest, ReadsOneLineOfAtMostAKibibyte) {
  start();
  const std::string off = R"({"Ok":{"state":"off"}})"
                          "\n";
  const std::string refused = R"({"Err":"The Dovek daemon did not understand the request."})"
                              "\n";
  struct Case {
    std::string request;
    std::string reply;
  };
  // With 2000 spaces only the first 1024 bytes are read, 7 for `"apply"` and 1017 spaces, which is
  // still valid JSON. The 1025 letters are cut to 1024 and refused. Neither has a line feed, so it
  // is the limit that ends the read.
  const Case cases[] = {
      {"\"status\"\n", off},
      {" {\"status\":null} \n", off},
      {"{\"apply\":null}\n", off},
      {"\"apply\"" + std::string(2000, ' '), off},
      {"\"status\"\ntrailing", off},
      {std::string(1025, 'a'), refused},
      {"\"Status\"\n", refused},
      {"\"restart\"\n", refused},
      {"5\n", refused},
      {"{\"status\":1}\n", refused},
      {"{\"apply\":null,\"apply\":null}\n", refused},
      {"\n", refused},
  };
  for (const auto& c : cases) EXPECT_EQ(raw(c.request), c.reply) << c.request.substr(0, 40);
}

TEST_F(LocalServeTest, ASilentClientIsDroppedUnansweredAndOthersAreServedMeanwhile) {
  start({.request_deadline = 300ms});
  // Connected first and left open, so the status request below is answered only if one waiting
  // client does not hold up the next.
  auto silent = dovek_fs::unix_socket::connect(socket);
  ASSERT_TRUE(silent);
  EXPECT_EQ(raw("\"status\"\n"), R"({"Ok":{"state":"off"}})"
                                 "\n");
  (void)dovek_fs::unix_socket::set_timeouts(silent->get(), std::chrono::seconds(5));
  char c;
  // Zero means the daemon closed the connection without sending a byte; a receive timeout would
  // give -1 instead.
  EXPECT_EQ(::read(silent->get(), &c, 1), 0);
}

TEST_F(LocalServeTest, APeerOfAnotherUserIsClosedWithoutAReply) {
  std::atomic<int> asked{0};
  start({.peer_uid = [&](int) -> std::expected<uint32_t, dovek_fs::io::IoError> {
    asked++;
    // One more than our own uid is sure to differ from it, whoever runs the test.
    return dovek_fs::unix_socket::own_uid() + 1;
  }});
  EXPECT_EQ(raw("\"status\"\n", /*may_refuse=*/true), "");
  EXPECT_EQ(asked, 1);
}

TEST_F(LocalServeTest, EndsWhenTheShutdownFlagIsRaised) {
  start();
  shutdown.set();
  task->wait();
  // Emptied so that `TearDown` does not wait on the finished task a second time.
  task.reset();
  EXPECT_FALSE(ask(socket, Request::Status, 2s));
}

}  // namespace
}  // namespace dovek_remote::local
