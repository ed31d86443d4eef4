/*
 * Tests the notice texts on their own and then the running task. For most task tests the fixture
 * builds a state whose attempt calls run_update with an install that asks a loopback HTTP server,
 * which gives out scripted answers in order. The task runs on a real runtime with a 10 ms
 * interval, and each start through the fixture opens a new channel whose receiver is kept. The
 * tests wait for requests or for the stored notice, then read what the channels received.
 */
#include "dovek-chat/program/update_background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <type_traits>

#include "async/runtime.h"
#include "async/task.h"
#include "config/paths.h"
#include "http/client.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_chat::program::update_background {
namespace {

TEST(BackgroundUpdate, NoticeTexts) {
  const std::string manual = std::string("\nTo download and install manually, run:\n") +
                             velmora_program::update_run::kManualInstall + "\nThen restart Velmora.";
  struct Case {
    velmora_program::update_run::UpdateOutcome outcome;
    std::optional<std::string> notice;
  };
  // An outcome lists the current version, message, latest version and kind. An installed update
  // without a latest version shows "?" in its place. Of the three failing kinds, NoPermission
  // alone gets kPathNote at the end.
  const Case cases[] = {
      {{"0.1.116", "", std::nullopt, velmora_program::update_run::OutcomeKind::NotAttempted}, std::nullopt},
      {{"0.1.116", "", std::nullopt, velmora_program::update_run::OutcomeKind::UpToDate}, std::nullopt},
      {{"0.1.116", "", "0.1.117", velmora_program::update_run::OutcomeKind::Installed},
       "Velmora update installed: 0.1.116 -> 0.1.117. Restart to use it."},
      {{"0.1.116", "", std::nullopt, velmora_program::update_run::OutcomeKind::Installed},
       "Velmora update installed: 0.1.116 -> ?. Restart to use it."},
      {{"0.1.116", "feed unreachable", std::nullopt, velmora_program::update_run::OutcomeKind::Failed},
       "Velmora auto-update failed: feed unreachable." + manual},
      {{"0.1.116", "not here", std::nullopt, velmora_program::update_run::OutcomeKind::Unsupported},
       "Velmora auto-update failed: not here." + manual},
      {{"0.1.116", "denied", std::nullopt, velmora_program::update_run::OutcomeKind::NoPermission},
       "Velmora auto-update failed: denied." + manual + " " + velmora_program::update_run::kPathNote},
  };
  for (const auto& c : cases) EXPECT_EQ(notice_for(c.outcome), c.notice) << c.outcome.message;
  EXPECT_EQ(std::string(velmora_program::update_run::kManualInstall).find('|'), std::string::npos)
      << "nothing is piped into a shell";
}

// A release feed on loopback: the install asks it for the latest version.
struct ReleaseFeed {
  // The handler keeps a pointer to this object, so the feed must stay where it was built. It locks
  // because the server may run it on another thread than the test's.
  ReleaseFeed() {
    server.on("GET", "/releases/cli/latest", [this](const dovek_testing::HttpRequest&) {
      std::lock_guard lock(mu);
      // A request beyond the script gets a 500, which install reports as a failure, so an
      // unplanned check becomes visible instead of hanging.
      if (script.empty()) return dovek_testing::HttpResponse::text(500, "no more");
      auto next = script.front();
      script.erase(script.begin());
      return next;
    });
  }
  // The returned function points back to this feed and must not be called after it is gone.
  velmora_program::update_run::Install install() {
    return [this](const velmora_program::update_run::UpdateRequest& req, const velmora_program::update_run::Progress&)
               -> std::expected<velmora_program::update_run::UpdateOutcome, velmora_program::update_run::UpdateError> {
      dovek_http::Client client;
      auto r = client.send({"GET", server.base_url() + "/releases/cli/latest", {}, ""});
      // A transport error and any status but 200 give the same message. Two such failures in a row
      // therefore produce equal notices, which the task sends once.
      if (!r || r->status() != 200)
        return std::unexpected(velmora_program::update_run::UpdateError{
            velmora_program::update_run::UpdateError::Kind::Other, "feed unreachable"});
      std::string latest = r->text().value_or("");
      // The body is the bare version. Only equality counts: any other text is taken as a newly
      // installed version, with no comparison of older and newer.
      if (latest == req.current_version)
        return velmora_program::update_run::UpdateOutcome{req.current_version, "up to date", latest,
                                                          velmora_program::update_run::OutcomeKind::UpToDate};
      return velmora_program::update_run::UpdateOutcome{req.current_version, "installed", latest,
                                                        velmora_program::update_run::OutcomeKind::Installed};
    };
  }
  size_t requests() const { return server.requests().size(); }

  // Before the server: its handler uses them until the server has stopped.
  std::mutex mu;
  std::vector<dovek_testing::HttpResponse> script;
  dovek_testing::HttpServer server;
};

class BackgroundUpdateLoop : public ::testing::Test {
 protected:
  std::shared_ptr<BackgroundUpdate> state() {
    auto s = std::make_shared<BackgroundUpdate>();
    auto paths = *dovek_config::paths::Paths::from_root(dir_.path() / ".velmora");
    // The paths lie in the temporary directory, which keeps the attempts off the user's own files.
    // The attempt also borrows feed_ through install.
    s->attempt = [paths, install = feed_.install()] {
      return velmora_program::update_run::run_update(paths, {}, install);
    };
    s->interval = std::chrono::milliseconds(10);
    return s;
  }
  // A channel of the interface; its notices are read with notices().
  app::event::AppEventSender sender() {
    auto [tx, rx] = app::event::channel();
    // Kept open for the whole test. The position is the channel number for notices(): the first
    // start gets 0, the second 1.
    receivers_.push_back(std::move(rx));
    return tx;
  }
  // Empties the channel, so a second call returns only what came since. An event of another type
  // would throw in std::get.
  std::vector<std::string> notices(size_t channel) {
    std::vector<std::string> texts;
    while (auto e = receivers_[channel].try_recv()) texts.push_back(std::get<app::event::UpdateNotice>(*e).text);
    return texts;
  }
  // The state is the loop's: the test reads it and starts the task there.
  template <class F>
  auto on_loop(F f) {
    // Filled inside the callback, so the result type needs no default constructor.
    std::optional<std::invoke_result_t<F>> out;
    rt_.block_on([&] { out = f(); });
    return std::move(*out);
  }
  void start_on_loop(const std::shared_ptr<BackgroundUpdate>& s) {
    rt_.block_on([&] { start(s, sender(), rt_.loop(0).executor(), rt_.blocking_executor()); });
  }
  // Waits until the state holds `notice`.
  void wait_for_notice(BackgroundUpdate& s, const std::string& notice) {
    // Every look at the state goes through the loop, because the task may be changing it in the
    // meantime.
    EXPECT_TRUE(dovek_testing::wait_until([&] { return on_loop([&] { return s.notice == notice; }); })) << notice;
  }
  void wait_for_requests(size_t n) {
    EXPECT_TRUE(dovek_testing::wait_until([&] { return feed_.requests() >= n; }));
  }

  dovek_testing::TempDir dir_;
  ReleaseFeed feed_;
  // Declared after dir_ and feed_, so it is destroyed before them; the attempts it runs use both.
  dovek_async::Runtime rt_{2, 2};
  std::vector<app::event::AppEventReceiver> receivers_;
};

TEST_F(BackgroundUpdateLoop, SameFailureOnceUpToDateClearsInstalledEnds) {
  auto text = [](const char* s) { return dovek_testing::HttpResponse::text(200, s); };
  // The two 503 answers fail alike and send one notice. "0.1.116" equals the current version, so
  // the stored notice is cleared. "0.1.117" installs, sends the second notice and ends the task:
  // four requests, two notices.
  feed_.script = {dovek_testing::HttpResponse::text(503, ""), dovek_testing::HttpResponse::text(503, ""),
                  text("0.1.116"), text("0.1.117")};
  auto s = state();
  start_on_loop(s);
  wait_for_requests(4);
  wait_for_notice(*s, "Velmora update installed: 0.1.116 -> 0.1.117. Restart to use it.");
  // Ten intervals long, enough for a task that had not ended to make another request.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(feed_.requests(), 4u) << "an installed update ends the checks";
  auto sent = notices(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("Velmora auto-update failed: feed unreachable."));
  EXPECT_EQ(sent[1], "Velmora update installed: 0.1.116 -> 0.1.117. Restart to use it.");
  // The installed notice stays stored after the task's end, ready for a later sender.
  EXPECT_EQ(on_loop([&] { return s->notice; }), sent[1]);
}

TEST_F(BackgroundUpdateLoop, SecondSenderGetsTheStoredNoticeAndOneTaskRuns) {
  feed_.script = {dovek_testing::HttpResponse::text(200, "0.2.0")};
  auto s = state();
  start_on_loop(s);
  wait_for_notice(*s, "Velmora update installed: 0.1.116 -> 0.2.0. Restart to use it.");
  // The state is already marked as started, so this only registers channel 1 and replays the
  // notice. A second task would raise the request count to 2.
  start_on_loop(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(feed_.requests(), 1u);
  auto first = notices(0);
  // The replay goes to the new sender alone; the first channel still holds just its original
  // notice.
  EXPECT_EQ(first, std::vector<std::string>{"Velmora update installed: 0.1.116 -> 0.2.0. Restart to use it."});
  EXPECT_EQ(notices(1), first) << "replayed to the second sender once";
}

TEST_F(BackgroundUpdateLoop, AnUpdateNotAttemptedEndsTheChecksAndClearsTheNotice) {
  auto s = std::make_shared<BackgroundUpdate>();
  // Counted on a blocking thread and read by the test's thread, hence atomic.
  std::atomic<int> attempts{0};
  s->attempt = [&attempts] {
    ++attempts;
    return velmora_program::update_run::UpdateOutcome{"0.1.116", "", std::nullopt,
                                                      velmora_program::update_run::OutcomeKind::NotAttempted};
  };
  s->interval = std::chrono::milliseconds(10);
  // Stored before the start, as if left by an earlier failure. start replays it, then the
  // NotAttempted outcome has no notice and clears it.
  s->notice = "Velmora auto-update failed: earlier.";
  start_on_loop(s);
  EXPECT_TRUE(dovek_testing::wait_until([&] { return on_loop([&] { return !s->notice.has_value(); }); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(attempts.load(), 1);
}

TEST(BackgroundUpdateStart, WithoutStateTheSenderIsDropped) {
  dovek_async::Runtime rt(1, 1);
  auto [tx, rx] = app::event::channel();
  // Without a state, start returns before the loop check, so this call may come from the test's
  // thread. The sender was moved into the parameter and goes with it, which leaves the channel
  // with 0 senders.
  start(nullptr, std::move(tx), rt.executor(), rt.blocking_executor());
  EXPECT_EQ(rx.senders(), 0u);
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace dovek_chat::program::update_background
