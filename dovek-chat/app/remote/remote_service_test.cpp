/*
 * Checks how remote-control states map to what the chat shows, then follows one state root through
 * status, saved settings and turning off. The first test is a plain table over state_of. The
 * second uses a temporary home and a real RemoteControl, and its steps build on each other: no
 * settings, settings with a name, then off.
 */
#include "dovek-chat/app/remote/remote_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "async/race.h"
#include "async/runtime.h"
#include "daemon-link/paths.h"
#include "daemon-link/remote_control/state.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::remote::remote_service {
namespace {

namespace fs = std::filesystem;
using dovek_daemon_link::remote_control::RemoteState;
using State = RemoteStatus::State;

TEST(RemoteStateTest, EachStateIsShownOffOnOrForALook) {
  using dovek_remote::status::RelayStatus;
  namespace st = dovek_remote::status;
  struct Case {
    RemoteState state;
    State shown;
  } cases[] = {
      {{RemoteState::Relay{RelayStatus{st::Off{}}}}, State::Off},
      {{RemoteState::Relay{RelayStatus{st::Connecting{"Studio", std::nullopt}}}}, State::On},
      {{RemoteState::Relay{RelayStatus{st::Connected{"Studio"}}}}, State::On},
      {{RemoteState::Relay{RelayStatus{st::Stopped{"Studio", "why"}}}}, State::Unknown},
      {{RemoteState::Relay{RelayStatus{st::SignInNeeded{"Studio", "why"}}}}, State::Unknown},
      {{RemoteState::Relay{RelayStatus{st::Removed{"Studio"}}}}, State::Unknown},
      {{RemoteState::DaemonNotRunning{}}, State::Off},
      {{RemoteState::DaemonNotRunning{"Studio"}}, State::Unknown},
      {{RemoteState::DaemonOutdated{}}, State::Unknown},
      {{RemoteState::Unknown{"no answer"}}, State::Unknown},
  };
  // The index is printed on failure to identify the row: 7, for example, is the stopped daemon
  // with the name "Studio".
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(state_of(cases[i].state), cases[i].shown) << i;
}

struct RemoteControlTest : dovek_testing::TempHomeTest {
  dovek_async::Runtime rt{2, 2};
  // Declared after rt, so it is destroyed first, while the runtime whose blocking executor it
  // holds still exists.
  std::unique_ptr<RemoteControl> control;

  RemoteControlTest() {
    // The root is created before Paths::from_root is given it.
    fs::create_directories(state_root());
    control = std::make_unique<RemoteControl>(*dovek_config::paths::Paths::from_root(state_root()),
                                              dovek_daemon_link::Launch{}, rt.blocking_executor());
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    // Blocks the test's thread until the operation has ended, so each step sees the effects of the
    // one before.
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
};

// Without a running daemon: the status says what the saved settings say, and turning remote
// control off only saves.
TEST_F(RemoteControlTest, WithoutADaemon) {
  auto status = run(control->status());
  EXPECT_EQ(status.text,
            dovek_daemon_link::remote_control::status_notice({RemoteState::DaemonNotRunning{}}, "/remote on"));
  EXPECT_EQ(status.state, State::Off);

  const auto dir = dovek_daemon_link::DaemonPaths::create(state_root()).dir;
  fs::create_directories(dir);
  // The saved name alone moves the state from Off to Unknown, as no daemon runs in either case.
  std::ofstream(dir / "remote-control.toml")
      << "installation_id = \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\"\nname = \"Studio\"\n";
  status = run(control->status());
  EXPECT_EQ(status.text,
            dovek_daemon_link::remote_control::status_notice({RemoteState::DaemonNotRunning{"Studio"}}, "/remote on"));
  EXPECT_EQ(status.state, State::Unknown);
  EXPECT_NE(status.text.find("/remote on"), std::string::npos) << status.text;

  auto off = run(control->change(false));
  EXPECT_EQ(off.kind, RemoteChange::Kind::Done) << off.message;
  EXPECT_EQ(off.message, "Remote control is off.");
  // With no daemon, Off requires a state without a name, so the change must have reached the
  // settings that this new status reads.
  EXPECT_EQ(run(control->status()).state, State::Off);
}

}  // namespace
}  // namespace dovek_chat::app::remote::remote_service
