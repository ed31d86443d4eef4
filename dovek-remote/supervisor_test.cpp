#include "dovek-remote/supervisor.h"

#include <gtest/gtest.h>

#include <thread>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-remote/fake_relay_testing.h"
#include "dovek-remote/host_testing.h"
#include "dovek-remote/settings_testing.h"
#include "testing/wait_until.h"

namespace dovek_remote::supervisor {
namespace {

namespace st = dovek_remote::status;
using host_testing::Script;

constexpr const char* kId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

class SupervisorTest : public settings_testing::RemoteSettingsHome {
 protected:
  void settings(std::string_view name, bool enabled = true, std::string_view id = kId) {
    write(std::string("enabled = ") + (enabled ? "true" : "false") + "\ninstallation_id = \"" + std::string(id) +
          "\"\nname = \"" + std::string(name) + "\"\n");
  }
  std::expected<st::RelayStatus, Error> apply() { return dovek_async::spawn(rt.executor(), sup->apply()).wait(); }
  st::RelayStatus shown() { return dovek_async::spawn(rt.executor(), sup->status()).wait(); }
  // The status once the serve loop has had its say.
  st::RelayStatus settled() {
    for (int i = 0; i < 200; ++i) {
      auto s = shown();
      if (!std::holds_alternative<st::Connecting>(s.value)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return shown();
  }

  dovek_async::Runtime rt{2, 1};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<Supervisor> sup =
      Supervisor::create(paths(), host_testing::scripted(script), rt.loop(0), rt.blocking_executor());
};

TEST_F(SupervisorTest, KeepsARunningTaskForUnchangedSettingsAndRestartsItForANewName) {
  EXPECT_EQ(shown(), (st::RelayStatus{st::Off{}}));
  EXPECT_EQ(apply(), (st::RelayStatus{st::Off{}}));
  settings("Studio");
  auto started = apply();
  ASSERT_TRUE(started);
  EXPECT_TRUE(std::holds_alternative<st::Connecting>(started->value) ||
              std::holds_alternative<st::Connected>(started->value));
  EXPECT_EQ(settled(), (st::RelayStatus{st::Connected{"Studio"}}));
  EXPECT_EQ(apply(), (st::RelayStatus{st::Connected{"Studio"}}));
  EXPECT_EQ(script->made, (std::vector<std::string>{"Studio"}));

  settings("Attic");
  ASSERT_TRUE(apply());
  EXPECT_EQ(settled(), (st::RelayStatus{st::Connected{"Attic"}}));
  EXPECT_EQ(script->made, (std::vector<std::string>{"Studio", "Attic"}));
  EXPECT_EQ(script->stopped, 1);

  settings("Attic", false);
  EXPECT_EQ(apply(), (st::RelayStatus{st::Off{}}));
  EXPECT_EQ(script->running, 0);
  EXPECT_EQ(script->stopped, 2);
}

TEST_F(SupervisorTest, AServeLoopFailureEndsInTheStatusOfItsKindAndTheNextApplyRetries) {
  struct Case {
    Error error;
    st::RelayStatus status;
  };
  const Case cases[] = {
      {Error::removed("gone"), {st::Removed{"Studio"}}},
      {Error::sign_in("sign in again"), {st::SignInNeeded{"Studio", "sign in again"}}},
      {Error::failed("The relay address is invalid."), {st::Stopped{"Studio", "The relay address is invalid."}}},
  };
  settings("Studio");
  for (const auto& c : cases) {
    script->serve_failures.push_back(c.error);
    ASSERT_TRUE(apply());
    EXPECT_EQ(settled(), c.status);
  }
  // Unchanged settings after a stop: a new task all the same.
  ASSERT_TRUE(apply());
  EXPECT_EQ(settled(), (st::RelayStatus{st::Connected{"Studio"}}));
  EXPECT_EQ(script->made.size(), 4u);
}

TEST_F(SupervisorTest, AHostThatCannotBeMadeIsStoppedAndUnreadableSettingsStopTheTask) {
  settings("Studio");
  script->factory_failures.push_back(Error::failed("No relay for you."));
  EXPECT_EQ(apply(), (st::RelayStatus{st::Stopped{"Studio", "No relay for you."}}));
  ASSERT_TRUE(apply());
  EXPECT_EQ(settled(), (st::RelayStatus{st::Connected{"Studio"}}));

  write("name = [\n");
  auto unreadable = apply();
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().to_string().find("remote-control.toml"), std::string::npos);
  EXPECT_EQ(shown(), (st::RelayStatus{st::Off{}}));
  EXPECT_EQ(script->running, 0);
}

TEST_F(SupervisorTest, AfterShutdownApplyIsOffAndStartsNothing) {
  settings("Studio");
  dovek_async::spawn(rt.executor(), sup->start()).wait();
  EXPECT_EQ(settled(), (st::RelayStatus{st::Connected{"Studio"}}));
  dovek_async::spawn(rt.executor(), sup->shutdown()).wait();
  EXPECT_EQ(shown(), (st::RelayStatus{st::Off{}}));
  EXPECT_EQ(script->running, 0);
  EXPECT_EQ(apply(), (st::RelayStatus{st::Off{}}));
  EXPECT_EQ(script->made.size(), 1u);
}

// The status is answered on the supervisor's loop between the steps of an apply, whichever loop
// asks: an apply that waits for the old task to end holds back no reader.
TEST_F(SupervisorTest, TheStatusIsAnsweredWhileAnApplyWaitsForTheOldTask) {
  settings("Studio");
  ASSERT_TRUE(apply());
  EXPECT_EQ(settled(), (st::RelayStatus{st::Connected{"Studio"}}));
  script->hold_stop = true;
  settings("Attic");
  auto applying = dovek_async::spawn(rt.loop(1).executor(), sup->apply());
  ASSERT_TRUE(dovek_testing::wait_until([&] { return script->holding == 1; }));
  auto reading = dovek_async::spawn(rt.executor(), sup->status());
  const bool answered = dovek_testing::wait_until([&] { return reading.is_finished(); });
  EXPECT_FALSE(applying.is_finished());
  script->hold_stop = false;
  ASSERT_TRUE(answered) << "the status waited for the apply";
  EXPECT_EQ(reading.wait(), (st::RelayStatus{st::Connected{"Studio"}}));
  ASSERT_TRUE(applying.wait());
  EXPECT_EQ(settled(), (st::RelayStatus{st::Connected{"Attic"}}));
  EXPECT_EQ(script->stopped, 1);
}

// One account's credential, always the same.
class OneCredential final : public dovek_runtime::credentials::CredentialProvider {
 public:
  dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>> credential(
      std::optional<std::string>) const override {
    co_return dovek_runtime::credentials::AccessCredential{.token = "tok", .account = "acct", .expires_at = {}};
  }
  dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return "acct"; }
};

// Local ends that only count how many have seen their input end.
class EndCountingLauncher final : public streams::Launcher {
 public:
  explicit EndCountingLauncher(dovek_async::Executor ex) : ex_(std::move(ex)) {}
  std::expected<void, Error> launch(const std::string&, streams::Input input, streams::Events) override {
    ++launched;
    dovek_async::detach(ex_, drain(std::move(input), ended));
    return {};
  }
  std::atomic<int> launched{0};
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

 private:
  static dovek_async::Async<void> drain(streams::Input input, std::shared_ptr<std::atomic<int>> ended) {
    for (;;) {
      auto next = input->receive();
      if (!co_await std::move(next)) break;
    }
    ++*ended;
  }
  dovek_async::Executor ex_;
};

// The daemon's shutdown with relay streams open: each is ended at the relay and locally before
// the status turns off, and the serve stream is closed.
TEST_F(SupervisorTest, ShutdownWithStreamsOpenEndsThemAtTheRelayAndLocally) {
  namespace hv1 = dovek_hosts_protocol::v1;
  relay_testing::FakeRelay relay;
  auto launcher = std::make_shared<EndCountingLauncher>(rt.executor());
  auto made = Supervisor::create(
      paths(),
      [&](const config::RemoteControl& s) -> std::expected<std::shared_ptr<host::Host>, Error> {
        return std::make_shared<host::RelayHost>(host::RelayHostParts{
            .relay = *relay::Relay::create(relay.url()),
            .installation_id = s.installation_id,
            .name = s.name,
            .machine = host::this_machine("1.2.3"),
            .credentials = std::make_shared<OneCredential>(),
            .launcher = launcher,
        });
      },
      rt.loop(0), rt.blocking_executor());
  settings("Studio");
  dovek_async::spawn(rt.executor(), made->start()).wait();
  ASSERT_TRUE(relay.wait_hellos(1));
  for (const char* id : {"s1", "s2"}) {
    hv1::ServeResponse open;
    open.set_open().stream_id = id;
    relay.send(open);
  }
  ASSERT_TRUE(dovek_testing::wait_until([&] { return launcher->launched == 2; }));
  dovek_async::spawn(rt.executor(), made->shutdown()).wait();
  EXPECT_EQ(dovek_async::spawn(rt.executor(), made->status()).wait(), (st::RelayStatus{st::Off{}}));
  for (const char* id : {"s1", "s2"})
    EXPECT_TRUE(relay.wait_for([&](const auto& got) {
      return std::any_of(got.begin(), got.end(),
                         [&](const hv1::ServeRequest& r) { return r.end() && r.end()->stream_id == id; });
    })) << id;
  EXPECT_TRUE(dovek_testing::wait_until([&] { return *launcher->ended == 2; }));
  EXPECT_TRUE(dovek_testing::wait_until([&] { return relay.live() == 0; }));
  EXPECT_EQ(dovek_async::spawn(rt.executor(), made->apply()).wait(), (st::RelayStatus{st::Off{}}));
}

}  // namespace
}  // namespace dovek_remote::supervisor
