#include "daemon-link/remote_control/state.h"

#include <gtest/gtest.h>

namespace dovek_daemon_link::remote_control {
namespace {

namespace st = dovek_remote::status;

TEST(RemoteStateTest, LabelsAndNoticesOfEveryState) {
  const struct {
    RemoteState state;
    const char* label;
    const char* notice;
  } cases[] = {
      {{RemoteState::Relay{{st::Off{}}}}, "off · /remote on", "Remote control is off. Turn it on with `/remote on`."},
      {{RemoteState::DaemonNotRunning{}}, "off · /remote on", "Remote control is off. Turn it on with `/remote on`."},
      {{RemoteState::Relay{{st::Connected{"M"}}}},
       "on · M",
       "Remote control is on as \"M\". Your other devices can reach this machine."},
      {{RemoteState::Relay{{st::Connecting{"M", std::nullopt}}}},
       "connecting · M",
       "Remote control is connecting as \"M\"."},
      {{RemoteState::Relay{{st::Stopped{"M", "gone"}}}},
       "stopped · M",
       "Remote control as \"M\" stopped: Gone. Run `/remote on` to try again."},
      {{RemoteState::Relay{{st::SignInNeeded{"M", "expired"}}}},
       "sign-in needed · M",
       "Remote control as \"M\" stopped: Expired. Run `/remote on` to sign in again."},
      {{RemoteState::Relay{{st::Removed{"M"}}}},
       "removed · M",
       "Remote control as \"M\" stopped: this machine was removed from your list. Run `/remote on` to add it back."},
      {{RemoteState::DaemonNotRunning{"M"}},
       "on · M · the Dovek daemon is not running",
       "Remote control is on as \"M\", but the Dovek daemon is not running. Run `/remote on` to start it."},
      {{RemoteState::DaemonOutdated{}},
       "unknown · the Dovek daemon is outdated",
       "The running Dovek daemon is from an older Velmora and cannot report remote control. Run `/remote on` to "
       "replace it once it is idle."},
      {{RemoteState::Unknown{""}}, "unknown · ", ""},
      {{RemoteState::Unknown{"The Dovek daemon did not answer."}},
       "unknown · The Dovek daemon did not answer.",
       "The Dovek daemon did not answer."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_label(c.state), c.label);
    EXPECT_EQ(status_notice(c.state, "/remote on"), c.notice);
  }
}

TEST(RemoteStateTest, TheCallersCommandFillsEveryNoticeButTheLabelsStayTheChats) {
  constexpr const char* kCommandLine = "velmora remote-control on";
  const struct {
    RemoteState state;
    const char* notice;
  } cases[] = {
      {{RemoteState::Relay{{st::Off{}}}}, "Remote control is off. Turn it on with `velmora remote-control on`."},
      {{RemoteState::Relay{{st::Stopped{"M", "gone"}}}},
       "Remote control as \"M\" stopped: Gone. Run `velmora remote-control on` to try again."},
      {{RemoteState::Relay{{st::SignInNeeded{"M", "expired"}}}},
       "Remote control as \"M\" stopped: Expired. Run `velmora remote-control on` to sign in again."},
      {{RemoteState::Relay{{st::Removed{"M"}}}},
       "Remote control as \"M\" stopped: this machine was removed from your list. Run `velmora remote-control on` "
       "to add it back."},
      {{RemoteState::DaemonNotRunning{"M"}},
       "Remote control is on as \"M\", but the Dovek daemon is not running. Run `velmora remote-control on` to "
       "start it."},
      {{RemoteState::DaemonOutdated{}},
       "The running Dovek daemon is from an older Velmora and cannot report remote control. Run `velmora "
       "remote-control on` to replace it once it is idle."},
      // Relay texts and the carried message pass unchanged, whatever the command.
      {{RemoteState::Relay{{st::Connecting{"M", "relay unreachable"}}}},
       "Remote control is on as \"M\" but not connected: Relay unreachable. It keeps trying."},
      {{RemoteState::Unknown{"Run `/remote on` later."}}, "Run `/remote on` later."},
  };
  for (const auto& c : cases) EXPECT_EQ(status_notice(c.state, kCommandLine), c.notice);
  EXPECT_EQ(status_label({RemoteState::Relay{{st::Off{}}}}), "off · /remote on");
  EXPECT_EQ(status_label({RemoteState::Relay{{st::Connecting{"M", "relay unreachable"}}}}), "connecting · M");
}

}  // namespace
}  // namespace dovek_daemon_link::remote_control
