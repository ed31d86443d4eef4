/*
 * Drives `/remote` as the command does, with a real App and RemoteControl, a fake daemon of the
 * current version and a scripted remote-control socket. remote() runs one command to its end and
 * returns the transcript lines it added, which the tests compare together with the requests the
 * socket received. Keys arrive through a pipe, so Esc takes the same path as from a terminal. The
 * first test covers the arguments and the ways a change ends, the second the status and a
 * desktop-managed session.
 */
#include "dovek-chat/app/remote/remote_host.h"
#include "dovek-chat/app/hosting/null_output_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "daemon-link/fake_daemon_testing.h"
#include "daemon-link/remote_control/daemon.h"
#include "dovek-chat/app/account/account_auth_host.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/remote/remote_service.h"
#include "dovek-remote/fake_socket_testing.h"
#include "dovek-tui/remote.h"
#include "testing/temp_home.h"
#include "velmora-program/cli.h"

namespace dovek_chat::app::remote::remote_host {
namespace {

using V = std::vector<std::string>;

// Scripted replies in the daemon's JSON, one for each state the tests need.
constexpr const char* kConnected = R"({"Ok":{"state":"connected","name":"Studio"}})";
constexpr const char* kConnecting = R"({"Ok":{"state":"connecting","name":"Studio","problem":null}})";
constexpr const char* kSignIn =
    R"({"Ok":{"state":"sign_in_needed","name":"Studio","reason":"the relay refused the account"}})";
constexpr const char* kOff = R"({"Ok":{"state":"off"}})";

using hosting::testing_host::text_of;

// /remote against the program's own remote control, with a current daemon standing in and the
// daemon's remote-control socket scripted.
struct RemoteHostTest : dovek_testing::TempHomeTest {
  // The first of the fixture's own members, so it outlives the App and the input that run on its
  // executor.
  dovek_async::Runtime rt{1, 1};
  hosting::testing_host::NullOutput null{};
  int null_fd = null.fd;
  // TerminalInput reads from keys[0]; a test types by writing to keys[1].
  int keys[2] = {-1, -1};
  Terminal term = Terminal::fixed(null_fd, {.width = 100, .height = 20});
  std::unique_ptr<App> app;
  std::unique_ptr<composer::terminal_input::TerminalInput> input;
  dovek_daemon_link::DaemonPaths daemon = dovek_daemon_link::DaemonPaths::create(state_root());
  std::optional<dovek_daemon_link::fake::FakeDaemon> current;
  turn::turn_host::SessionContext ctx;

  RemoteHostTest() {
    EXPECT_EQ(::pipe(keys), 0);
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), tx, std::move(rx));
    input = std::make_unique<composer::terminal_input::TerminalInput>(rt.executor(), keys[0]);
    ctx.session = std::make_shared<dovek_chat::session::ServerSession>(
        dovek_chat::session::ServerSession::Options{.events = tx, .desktop_managed = false, .resumed = {}});
    // The directory has to exist before the fake daemon, and later the sockets, are placed in it.
    std::filesystem::create_directories(daemon.dir);
    // Reports this program's own version, so it counts as a current daemon.
    current.emplace(daemon, dovek_daemon_link::fake::DaemonSpec{.version = velmora_program::kVersion});
    ctx.remote = std::make_shared<remote_service::RemoteControl>(*dovek_config::paths::Paths::from_root(state_root()),
                                                                 dovek_daemon_link::Launch{}, rt.blocking_executor());
  }
  ~RemoteHostTest() override {
    // Releases the session and the service first, then the input, and closes the pipe only after
    // its reader is gone.
    ctx = {};
    input.reset();
    app.reset();
    for (int fd : {keys[0], keys[1]}) ::close(fd);
  }
  // The lines the command committed.
  V remote(std::string_view arg) {
    // The transcript grows over a whole test, so only lines past this count belong to this
    // command.
    const size_t before = app->conversation().transcript().lines.size();
    std::optional<std::expected<void, std::string>> r;
    dovek_async::block_on(rt.executor(), dovek_async::into(run(arg, app->turn_parts(), term, *input, ctx), r));
    // Covers a command that did not finish and one that failed, and prints the error of the
    // second.
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error() : "");
    V out;
    // Lines without text are skipped, so the expectations hold only the messages.
    for (size_t i = before; i < app->conversation().transcript().lines.size(); ++i)
      if (auto t = text_of(app->conversation().transcript().lines[i]); !t.empty()) out.push_back(t);
    return out;
  }
};

TEST_F(RemoteHostTest, EachArgumentAndHowTheChangeEnds) {
  struct Case {
    std::string arg;
    // The socket's replies in order; none: no socket, the daemon does not answer.
    std::optional<std::vector<std::string>> replies;
    bool esc;  // Esc stops the wait at once
    V lines;
    V requests;
  };
  // Each accepted change begins with its waiting line; "sideways" has none because it stops at the
  // usage text.
  const std::string on = waiting_line(true), off = waiting_line(false);
  const std::string connected = "Remote control is on as \"Studio\". Your other devices can reach this machine.";
  const Case cases[] = {
      {"sideways", V{kConnected}, false, {std::string(kUsage)}, {}},
      {" on ", V{kConnected}, false, {on, connected}, {"\"apply\"", "\"status\""}},
      {"off", std::nullopt, false, {off, std::string(dovek_daemon_link::remote_control::daemon::kNoAnswer)}, {}},
      {"off", V{kOff}, false, {off, "Remote control is off."}, {"\"apply\""}},
      // No sign-in driver here: as if the user did not sign in.
      {"on",
       V{kSignIn},
       false,
       {on, "Remote control as \"Studio\" stopped: The relay refused the account.", std::string(kNotSignedIn)},
       {"\"apply\"", "\"status\""}},
      // The relay keeps connecting: the change goes on after the wait stops.
      {"on", V{kConnecting}, true, {on, std::string(kStopped)}, {}},
  };
  for (const auto& c : cases) {
    std::optional<dovek_remote::relay_testing::FakeRemoteSocket> socket;
    // Made anew for each case and gone at its end, so the next one can use the same path or,
    // without replies, find no socket there.
    if (c.replies) socket.emplace(daemon.remote_control_socket, *c.replies);
    if (c.esc) {
      // Written before the command starts, so the key is already in the pipe when the wait begins
      // to read.
      ASSERT_EQ(::write(keys[1], "\x1b", 1), 1);
    }
    EXPECT_EQ(remote(c.arg), c.lines) << "/remote " << c.arg;
    // Holds after each case however it ended. Without the wait's cleanup, the Esc case would leave
    // the indicator running and the cancellation set.
    EXPECT_FALSE(app->live_turn().working_indicator().running());
    EXPECT_FALSE(ctx.cancel.is_cancelled());
    // After Esc the requests are not compared: how many were sent before the wait stopped depends
    // on timing.
    if (socket && !c.esc) {
      EXPECT_EQ(socket->requests(), c.requests) << "/remote " << c.arg;
    }
  }
}

TEST_F(RemoteHostTest, StatusShowsWhereTheSessionRunsAndDesktopRefusesChanges) {
  {
    // Scoped so that this socket is gone before the next one takes the same path.
    dovek_remote::relay_testing::FakeRemoteSocket socket(daemon.remote_control_socket, {kOff});
    // Built with the function the command itself uses, so the test pins the state and the text but
    // not the layout.
    const auto lines =
        dovek_tui::remote::status_lines(std::nullopt, "Remote control is off. Turn it on with `/remote on`.");
    EXPECT_EQ(remote("status"), (V{lines[0], lines[1]}));
    // Showing the status only asks; no "apply" is sent.
    EXPECT_EQ(socket.requests(), V{"\"status\""});
  }
  // This socket would answer, so the empty request list below shows that the change was refused
  // before the daemon was asked.
  dovek_remote::relay_testing::FakeRemoteSocket socket(daemon.remote_control_socket, {kConnected});
  auto [tx, rx] = event::channel();
  // Replaces the fixture's session with a desktop-managed one; the rest of the setup stays the
  // same.
  ctx.session = std::make_shared<dovek_chat::session::ServerSession>(
      dovek_chat::session::ServerSession::Options{.events = tx, .desktop_managed = true, .resumed = {}});
  EXPECT_EQ(remote("off"), V{std::string(account::account_auth_host::kDesktopNotice)});
  EXPECT_TRUE(socket.requests().empty());
}

}  // namespace
}  // namespace dovek_chat::app::remote::remote_host
