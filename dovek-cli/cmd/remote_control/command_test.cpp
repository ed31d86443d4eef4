// `velmora remote-control` of the real program against the daemon it starts, and against a
// stand-in for the daemon's remote-control socket for the states of a relay.

#include "dovek-cli/cmd/remote_control/command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "daemon-link/fake_daemon_testing.h"
#include "daemon-link/lock.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-remote/config.h"
#include "dovek-remote/fake_relay_testing.h"
#include "dovek-remote/fake_socket_testing.h"
#include "dovek-remote/status.h"
#include "dovek-tui/tmux_testing.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace velmora::cmd::remote_control {
namespace {

struct Ran {
  int status;
  std::string out;
  std::string err;
};

constexpr const char* kConnected = R"({"Ok":{"state":"connected","name":"Studio"}})";
constexpr const char* kOff = R"({"Ok":{"state":"off"}})";

class RemoteControlCommandTest : public dovek_testing::TempHomeTest {
 protected:
  ~RemoteControlCommandTest() override { dovek_daemon_link::fake::stop_daemon(paths); }

  Ran velmora(const std::string& args) const {
    dovek_testing::TempDir dir;
    std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + home().string() + "' '" + VELMORA_BINARY + "' " + args +
                      " >'" + (dir.path() / "out").string() + "' 2>'" + (dir.path() / "err").string() + "' </dev/null";
    int raw = std::system(cmd.c_str());
    return {WEXITSTATUS(raw), dovek_testing::read_file(dir.path() / "out"),
            dovek_testing::read_file(dir.path() / "err")};
  }
  std::optional<dovek_remote::config::RemoteControl> saved() const {
    auto loaded = dovek_remote::config::RemoteControl::load(*dovek_config::paths::Paths::from_root(state_root()));
    return loaded ? *loaded : std::nullopt;
  }

  dovek_daemon_link::DaemonPaths paths = dovek_daemon_link::DaemonPaths::create(state_root());
};

TEST_F(RemoteControlCommandTest, WithoutADaemonOffOnlySavesAndStatusSaysSo) {
  Ran off = velmora("remote-control off");
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Remote control is off.\n");
  EXPECT_FALSE(saved());

  std::filesystem::create_directories(paths.dir);
  std::ofstream(paths.dir / "remote-control.toml")
      << "installation_id = \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\"\nname = \"Studio\"\n";
  Ran on_saved = velmora("remote-control status");
  EXPECT_EQ(on_saved.status, 0) << on_saved.err;
  EXPECT_EQ(on_saved.out,
            "Remote control is on as \"Studio\", but the Dovek daemon is not running. Run `velmora remote-control on` "
            "to start it.\n");
  EXPECT_EQ(velmora("remote-control off").out, "Remote control is off.\n");
  ASSERT_TRUE(saved());
  EXPECT_FALSE(saved()->enabled);
  EXPECT_EQ(saved()->installation_id, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  EXPECT_EQ(velmora("remote-control status").out,
            "Remote control is off. Turn it on with `velmora remote-control on`.\n");
  EXPECT_FALSE(dovek_daemon_link::read_lock_pid(paths.lock).value_or(std::nullopt));
}

// Status tells every state on standard output and succeeds, one it could not learn too.
TEST_F(RemoteControlCommandTest, StatusOfUnreadableSettingsIsToldOnStandardOutput) {
  std::filesystem::create_directories(paths.dir);
  std::ofstream(paths.dir / "remote-control.toml") << "name = [\n";
  Ran status = velmora("remote-control status");
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(status.out.starts_with("Remote control's setting is unreadable: ")) << status.out;
  EXPECT_NE(status.out.find((paths.dir / "remote-control.toml").string()), std::string::npos) << status.out;
  EXPECT_EQ(status.err, "");
}

TEST_F(RemoteControlCommandTest, AnInvalidNameFailsBeforeAnythingIsSaved) {
  Ran on = velmora("remote-control on --name '   '");
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.err, "The machine name must be 1 to 128 characters\n");
  EXPECT_FALSE(saved());
  EXPECT_FALSE(dovek_daemon_link::read_lock_pid(paths.lock).value_or(std::nullopt));
}

// The real daemon answers on its socket: this machine is not signed in, so on ends stopped with
// the daemon's sentence, and off turns it off again.
TEST_F(RemoteControlCommandTest, OnStatusOffAgainstTheRealDaemon) {
  // A socket file left by a crashed daemon is no obstacle.
  std::filesystem::create_directories(paths.dir);
  std::ofstream(paths.remote_control_socket) << "stale";
  ASSERT_EQ(velmora("app-server start").status, 0);
  EXPECT_EQ(velmora("remote-control status").out,
            "Remote control is off. Turn it on with `velmora remote-control on`.\n");

  const std::string stopped = "Remote control as \"Studio\" stopped: This machine is not signed in to Velmora.";
  Ran on = velmora("remote-control on --name ' Studio '");
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.out, "");
  // Without a terminal nothing signs in: the command says how.
  EXPECT_EQ(on.err, stopped + " Run `velmora login`, then `velmora remote-control on` again.\n");
  ASSERT_TRUE(saved());
  EXPECT_TRUE(saved()->enabled);
  EXPECT_EQ(saved()->name, "Studio");
  Ran status = velmora("remote-control status");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, stopped + " Run `velmora remote-control on` to sign in again.\n");

  Ran off = velmora("remote-control off");
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Remote control is off.\n");
  EXPECT_FALSE(saved()->enabled);
  EXPECT_EQ(velmora("remote-control status").out,
            "Remote control is off. Turn it on with `velmora remote-control on`.\n");

  // A daemon without the socket is reported as too old to tell.
  std::filesystem::remove(paths.remote_control_socket);
  Ran outdated = velmora("remote-control status");
  EXPECT_EQ(outdated.status, 0) << outdated.err;
  EXPECT_EQ(outdated.out,
            "The running Dovek daemon is from an older Velmora and cannot report remote control. Run `velmora "
            "remote-control on` to replace it once it is idle.\n");

  ASSERT_EQ(velmora("app-server stop").status, 0);
  EXPECT_FALSE(std::filesystem::exists(paths.control_socket));
  EXPECT_FALSE(std::filesystem::exists(paths.remote_control_socket));
}

// Signed in, with the relay a stand-in on this machine: on connects, a viewer's stream reaches the
// daemon's app-server and its answer comes back, off ends it.
TEST_F(RemoteControlCommandTest, OnConnectsToTheRelayAndCarriesAViewersStream) {
  dovek_remote::relay_testing::FakeRelay relay;
  dovek_testing::write_login(state_root());
  std::ofstream(state_root() / "config.toml") << "[development]\nmanaged_agents_url = \"" << relay.url() << "\"\n";
  ASSERT_EQ(velmora("app-server start").status, 0);
  Ran on = velmora("remote-control on --name Studio");
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Remote control is on as \"Studio\". Your other devices can reach this machine.\n");
  ASSERT_EQ(relay.hellos().size(), 1u);
  EXPECT_EQ(relay.hellos()[0].protocol_version, 52u);
  EXPECT_EQ(relay.enrolments().at(0).header("authorization"), "Bearer " + dovek_testing::test_login().access_token);

  namespace hv1 = dovek_hosts_protocol::v1;
  hv1::ServeResponse open;
  open.set_open().stream_id = "s1";
  relay.send(open);
  dovek_protocol::v1::ClientFrame init;
  init.set_request().id = 41;
  init.request()->set_initialize_request();
  hv1::ServeResponse frame;
  frame.set_frame().stream_id = "s1";
  frame.frame()->seq = 1;
  frame.frame()->frame = dovek_formats::protobuf::encode(init);
  relay.send(frame);
  ASSERT_TRUE(relay.wait_for([](const std::vector<hv1::ServeRequest>& got) {
    for (const auto& r : got) {
      if (!r.frame() || r.frame()->stream_id != "s1") continue;
      auto answer = dovek_formats::protobuf::decode<dovek_protocol::v1::ServerFrame>(r.frame()->frame);
      if (answer && answer->response() && answer->response()->id == 41) return true;
    }
    return false;
  })) << "no answer to the relayed request";
  const auto got = relay.received();
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const hv1::ServeRequest& r) {
    return r.ack() && r.ack()->stream_id == "s1" && r.ack()->seq == 1;
  }));

  EXPECT_EQ(velmora("remote-control status").out,
            "Remote control is on as \"Studio\". Your other devices can reach this machine.\n");
  Ran off = velmora("remote-control off");
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Remote control is off.\n");
  // Turning it off ended the open stream at the relay.
  EXPECT_TRUE(relay.wait_for([](const std::vector<hv1::ServeRequest>& got) {
    return std::any_of(got.begin(), got.end(),
                       [](const hv1::ServeRequest& r) { return r.end() && r.end()->stream_id == "s1"; });
  }));
}

// A relay that refuses the first serve call at once as unavailable and takes the next: on
// connects after the second attempt, within its wait.
TEST_F(RemoteControlCommandTest, OnConnectsAfterTheRelayRefusedTheFirstServeCall) {
  dovek_remote::relay_testing::FakeRelay relay;
  relay.refuse_serves(1, 14, "relay busy");
  dovek_testing::write_login(state_root());
  std::ofstream(state_root() / "config.toml") << "[development]\nmanaged_agents_url = \"" << relay.url() << "\"\n";
  ASSERT_EQ(velmora("app-server start").status, 0);
  Ran on = velmora("remote-control on --name box");
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Remote control is on as \"box\". Your other devices can reach this machine.\n");
  EXPECT_EQ(relay.serve_tokens().size(), 2u);
  EXPECT_EQ(relay.hellos().size(), 1u);
}

TEST_F(RemoteControlCommandTest, ARelayAddressThatWouldCarryTheSignInInTheClearStopsRemoteControl) {
  std::ofstream(state_root() / "config.toml") << "[development]\nmanaged_agents_url = \"http://relay.example\"\n";
  ASSERT_EQ(velmora("app-server start").status, 0);
  Ran on = velmora("remote-control on --name Studio");
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.err, "Remote control as \"Studio\" stopped: Http://relay.example is not a valid relay address.\n");
}

// The states a relay reaches, from a stand-in for the daemon's socket in place of its own.
TEST_F(RemoteControlCommandTest, OnStatusOffAgainstAStandInSocket) {
  ASSERT_EQ(velmora("app-server start").status, 0);
  std::filesystem::remove(paths.remote_control_socket);
  {
    // Apply, then a status while connecting, then connected.
    dovek_remote::relay_testing::FakeRemoteSocket relay(
        paths.remote_control_socket, {R"({"Ok":{"state":"connecting","name":"Studio","problem":null}})",
                                      R"({"Ok":{"state":"connecting","name":"Studio","problem":null}})", kConnected});
    ASSERT_TRUE(relay.listening());
    Ran on = velmora("remote-control on --name ' Studio '");
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "Remote control is on as \"Studio\". Your other devices can reach this machine.\n");
    EXPECT_EQ(on.err, "");
    ASSERT_TRUE(saved());
    EXPECT_TRUE(saved()->enabled);
    EXPECT_EQ(saved()->name, "Studio");
    EXPECT_EQ(relay.requests(), (std::vector<std::string>{"\"apply\"", "\"status\"", "\"status\""}));

    Ran status = velmora("remote-control status");
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "Remote control is on as \"Studio\". Your other devices can reach this machine.\n");
  }
  {
    dovek_remote::relay_testing::FakeRemoteSocket relay(paths.remote_control_socket, {kOff});
    Ran off = velmora("remote-control off");
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, "Remote control is off.\n");
    EXPECT_FALSE(saved()->enabled);
    EXPECT_EQ(relay.requests(), (std::vector<std::string>{"\"apply\""}));
  }
  {
    // A daemon that does not go off is a failure with its sentence.
    dovek_remote::relay_testing::FakeRemoteSocket relay(paths.remote_control_socket, {kConnected});
    Ran off = velmora("remote-control off");
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.out, "");
    EXPECT_EQ(off.err, "Remote control is on as \"Studio\". Your other devices can reach this machine.\n");
  }
  {
    // The lock is held and the socket file is there, but nothing answers on it.
    std::ofstream(paths.remote_control_socket) << "";
    Ran silent = velmora("remote-control status");
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.out, "The Dovek daemon did not answer.\n");
    EXPECT_EQ(silent.err, "");
    std::filesystem::remove(paths.remote_control_socket);
  }
}

// The relay's words quoted in a sentence reach the terminal inert.
TEST_F(RemoteControlCommandTest, TheRelaysProblemDrivesNoTerminal) {
  ASSERT_EQ(velmora("app-server start").status, 0);
  std::filesystem::remove(paths.remote_control_socket);
  dovek_remote::relay_testing::FakeRemoteSocket relay(
      paths.remote_control_socket,
      {R"({"Ok":{"state":"connecting","name":"Studio","problem":"relay \u001b]0;owned\u0007said \u001b[2Jno"}})"});
  ASSERT_TRUE(relay.listening());
  Ran status = velmora("remote-control status");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "Remote control is on as \"Studio\" but not connected: Relay said no. It keeps trying.\n");
}

// Each removal the daemon reports gives this machine a new identity and one more try, the second
// as the first.
TEST_F(RemoteControlCommandTest, OnGivesTheMachineANewIdentityForEachRemoval) {
  ASSERT_EQ(velmora("app-server start").status, 0);
  std::filesystem::remove(paths.remote_control_socket);
  const std::string original = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  std::ofstream(paths.dir / "remote-control.toml")
      << "enabled = false\ninstallation_id = \"" << original << "\"\nname = \"Studio\"\n";
  const std::string connecting = R"({"Ok":{"state":"connecting","name":"Studio","problem":null}})";
  const std::string removed = R"({"Ok":{"state":"removed","name":"Studio"}})";
  // Each ask is an apply and a status.
  dovek_remote::relay_testing::FakeRemoteSocket relay(
      paths.remote_control_socket, {connecting, removed, connecting, removed, connecting, kConnected});
  ASSERT_TRUE(relay.listening());
  Ran on = velmora("remote-control on");
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Remote control is on as \"Studio\". Your other devices can reach this machine.\n");
  EXPECT_EQ(relay.requests(), (std::vector<std::string>{"\"apply\"", "\"status\"", "\"apply\"", "\"status\"",
                                                        "\"apply\"", "\"status\""}));
  ASSERT_TRUE(saved());
  EXPECT_TRUE(saved()->enabled);
  EXPECT_NE(saved()->installation_id, original);
}

// A relay that never connects: on gives up after its 20 seconds with the last sentence.
TEST_F(RemoteControlCommandTest, OnGivesUpOnARelayThatKeepsConnecting) {
  ASSERT_EQ(velmora("app-server start").status, 0);
  std::filesystem::remove(paths.remote_control_socket);
  dovek_remote::relay_testing::FakeRemoteSocket relay(
      paths.remote_control_socket, {R"({"Ok":{"state":"connecting","name":"Studio","problem":"relay unreachable"}})"});
  Ran on = velmora("remote-control on --name Studio");
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.out, "");
  EXPECT_EQ(on.err,
            "Remote control did not connect within 20 seconds. Remote control is on as \"Studio\" but not connected: "
            "Relay unreachable. It keeps trying.\n");
  EXPECT_GT(relay.requests().size(), 50u);  // every 200 ms
}

// A daemon whose answer cannot be read: status tells that failure as it is, not that the daemon
// did not answer.
TEST_F(RemoteControlCommandTest, StatusTellsAnUnreadableAnswerAsItIs) {
  ASSERT_EQ(velmora("app-server start").status, 0);
  std::filesystem::remove(paths.remote_control_socket);
  const struct {
    const char* reply;
    const char* out;
  } cases[] = {
      {"garbage", "expected value at line 1 column 1\n"},
      {R"({"Ok":{"state":"asleep","name":"M"}})",
       "unknown variant `asleep`, expected one of `off`, `connecting`, `connected`, `stopped`, `sign_in_needed`, "
       "`removed` at line 1 column 23\n"},
      {R"({"Ok":{"state":"off"},"Err":"x"})", "expected value at line 1 column 21\n"},
      {R"({"Err":"The settings are gone."})", "The settings are gone.\n"},
  };
  for (const auto& c : cases) {
    dovek_remote::relay_testing::FakeRemoteSocket socket(paths.remote_control_socket, {c.reply});
    ASSERT_TRUE(socket.listening());
    Ran status = velmora("remote-control status");
    EXPECT_EQ(status.status, 0) << c.reply;
    EXPECT_EQ(status.out, c.out) << c.reply;
    EXPECT_EQ(socket.requests(), std::vector<std::string>{"\"status\""}) << c.reply;
  }
}

// A daemon that needs a sign-in: at a terminal the command signs in first and asks again with the
// same name; elsewhere it only says how.
TEST_F(RemoteControlCommandTest, OnThatNeedsASignInSignsInAtATerminal) {
  ASSERT_EQ(velmora("app-server start").status, 0);
  std::filesystem::remove(paths.remote_control_socket);
  const std::string needed = R"({"Ok":{"state":"sign_in_needed","name":"Studio","reason":"expired"}})";
  const std::string sentence =
      dovek_remote::status::RelayStatus{dovek_remote::status::SignInNeeded{"Studio", "expired"}}.sentence();
  const std::string connected =
      dovek_remote::status::RelayStatus{dovek_remote::status::Connected{"Studio"}}.sentence() + "\n";
  struct Case {
    std::string name;
    bool at_terminal;
    std::optional<std::string> sign_in_error;
    int status;
    std::string out, err;
    int sign_ins;
  };
  const std::vector<Case> cases = {
      {"script", false, std::nullopt, 1, "",
       sentence + " Run `velmora login`, then `velmora remote-control on` again.\n", 0},
      {"terminal", true, std::nullopt, 0, connected, sentence + "\n", 1},
      {"failed sign-in", true, "the sign-in was cancelled", 1, "",
       sentence + "\nRemote control stays off: the sign-in failed (the sign-in was cancelled: by you).\n", 1},
  };
  auto root = *dovek_config::paths::Paths::from_root(state_root());
  for (const auto& c : cases) {
    std::optional<dovek_remote::relay_testing::FakeRemoteSocket> relay;
    relay.emplace(paths.remote_control_socket, std::vector<std::string>{needed});
    ASSERT_TRUE(relay->listening());
    int sign_ins = 0;
    // Once signed in, the daemon connects.
    SignIn sign_in = [&]() -> std::expected<void, velmora_program::CliError> {
      ++sign_ins;
      if (c.sign_in_error) return std::unexpected(velmora_program::CliError(*c.sign_in_error, {"by you"}));
      relay.reset();
      relay.emplace(paths.remote_control_socket, std::vector<std::string>{kConnected});
      return {};
    };
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    auto status = run(velmora_program::RemoteControlCommand{velmora_program::RemoteControlCommand::On{"Studio"}}, root,
                      env(), sign_in, c.at_terminal, out, err);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(*status, c.status) << c.name;
    auto text = [](std::FILE* f) {
      std::rewind(f);
      std::string s;
      for (int ch; (ch = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(ch));
      std::fclose(f);
      return s;
    };
    EXPECT_EQ(text(out), c.out) << c.name;
    EXPECT_EQ(text(err), c.err) << c.name;
    EXPECT_EQ(sign_ins, c.sign_ins) << c.name;
    EXPECT_EQ(saved()->name, "Studio") << c.name;
    relay.reset();
  }
}

// At a real terminal the program signs in itself (by device code over SSH) and turns remote control
// on with the name it was given.
TEST_F(RemoteControlCommandTest, OnAtATerminalSignsInFirst) {
  auto tmux_path = dovek_tui::testing_tmux::find_tmux();
  if (!tmux_path) GTEST_SKIP() << "tmux is not installed";
  dovek_auth::testing_fakes::FakeIssuer issuer;
  std::filesystem::create_directories(state_root());
  std::ofstream(state_root() / "config.toml") << "[development]\nauth_issuer = \"" << issuer.issuer() << "\"\n";
  ASSERT_EQ(velmora("app-server start").status, 0);
  std::filesystem::remove(paths.remote_control_socket);
  // Each ask is an apply and a status: the first needs a sign-in, the one after it connects.
  const std::string needed = R"({"Ok":{"state":"sign_in_needed","name":"Studio","reason":"expired"}})";
  dovek_remote::relay_testing::FakeRemoteSocket relay(paths.remote_control_socket, {needed, needed, kConnected});
  ASSERT_TRUE(relay.listening());
  dovek_testing::TempDir dir;
  dovek_tui::testing_tmux::Tmux tmux(*tmux_path, "velmora-rc-" + std::to_string(::getpid()), dir.path());
  // The pane settles at its size before the program writes.
  tmux.start("sleep 0.3; env -i PATH=/usr/bin:/bin HOME='" + home().string() +
                 "' SSH_CONNECTION='10.0.0.1 5 10.0.0.2 22' SSH_TTY=/dev/pts/9 TERM=xterm '" + VELMORA_BINARY +
                 "' remote-control on --name Studio; echo \"EXIT=$?\"",
             160, 40);
  ASSERT_TRUE(tmux.wait_for("EXIT=")) << tmux.screen();
  const std::string screen = tmux.run({"capture-pane", "-p", "-S", "-"});
  EXPECT_NE(screen.find("Remote control as \"Studio\" stopped: Expired."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Run `velmora login`"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ABCD-EFGH"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Remote control is on as \"Studio\". Your other devices can reach this machine."),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_TRUE(std::filesystem::exists(state_root() / "auth.json"));
  EXPECT_EQ(relay.requests(), (std::vector<std::string>{"\"apply\"", "\"status\"", "\"apply\"", "\"status\""}));
}

}  // namespace
}  // namespace velmora::cmd::remote_control
