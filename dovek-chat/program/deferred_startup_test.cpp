/*
 * Exercises the single discovery run, its delivery as an event or a warning, and the order and
 * repeatability of the start hooks. The earlier tests use hand-made discoveries and hooks, so each
 * outcome can be forced. The StandardHooks tests work on real files in a temporary home, with real
 * update, memory and changelog objects behind the chain. Work spawned on the runtimes is joined
 * with wait() or polled for, while effects the hooks have by the time they return are checked
 * directly.
 */
#include "dovek-chat/program/deferred_startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-chat/program/update_background.h"
#include "dovek-runtime/memory_worker.h"
#include "env/environment.h"
#include "log/log.h"
#include "project-instructions/context.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_chat::program::deferred_startup {
namespace {

namespace fs = std::filesystem;
using app::event::AppEventSender;

// Asks for the worker inside the task, so two spawned copies compete for the first worker() call.
// A start failure and a discovery failure come back in the same form.
[[nodiscard]] dovek_async::Async<Discovery> await_result(std::shared_ptr<DeferredStartup> d,
                                                         dovek_async::Executor blocking) {
  auto worker = d->worker(blocking);
  if (!worker) co_return std::unexpected(worker.error());
  co_return co_await worker->result();
}

// Every waiter, then or later, gets the one run's outcome, a failure as much as a context: a
// failed discovery is not run again.
TEST(DeferredStartup, TwoWaitersShareOneDiscovery) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    dovek_async::Runtime rt(2, 2);
    std::atomic<int> runs = 0;
    auto d = std::make_shared<DeferredStartup>([&]() -> Discovery {
      ++runs;
      // The pause keeps the first run in progress long enough for the second waiter to arrive
      // while it is still going.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (fails) return std::unexpected(std::string("no context"));
      return std::make_shared<const Context>();
    });
    auto a = dovek_async::spawn(rt.executor(), await_result(d, rt.blocking_executor()));
    auto b = dovek_async::spawn(rt.executor(), await_result(d, rt.blocking_executor()));
    auto ra = a.wait();
    auto rb = b.wait();
    EXPECT_EQ(ra.has_value(), !fails);
    // On success this compares shared pointers, so equality means both waiters hold the very same
    // context object, not two equal ones.
    EXPECT_EQ(ra, rb) << "one outcome for every waiter";
    EXPECT_EQ(runs.load(), 1);
    // This waiter comes after the run has finished; the unchanged count below shows that it got
    // the stored outcome.
    auto again = dovek_async::spawn(rt.executor(), await_result(d, rt.blocking_executor())).wait();
    EXPECT_EQ(again, ra);
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(DeferredStartup, RunSendsTheContextOrLogsTheFailure) {
  dovek_async::Runtime rt(1, 1);
  // Captured by the \"found\" case and compared by pointer below, which shows that the discovered
  // object itself reaches the channel.
  auto context = std::make_shared<const Context>();
  struct Case {
    const char* name;
    Discover discover;
    bool sent;
  } cases[] = {
      {"found", [&]() -> Discovery { return context; }, true},
      {"failed", []() -> Discovery { return std::unexpected(std::string("permission denied")); }, false},
      {"threw", []() -> Discovery { throw std::runtime_error("boom"); }, false},
  };
  for (auto& c : cases) {
    // A new capture for each case keeps a warning logged by an earlier one from being counted
    // here.
    dovek_log::Capture capture;
    auto [tx, rx] = app::event::channel();
    auto d = std::make_shared<DeferredStartup>(std::move(c.discover));
    // wait() returns after the forwarding has ended, so the sender count and the queue can be
    // checked without polling.
    dovek_async::spawn(rt.executor(), forward_context(d, true, std::move(tx), rt.blocking_executor())).wait();
    EXPECT_EQ(rx.senders(), 0u) << c.name << ": the sender is dropped at the end";
    auto event = rx.try_recv();
    EXPECT_EQ(event.has_value(), c.sent) << c.name;
    if (event) {
      auto& pi = std::get<app::event::ProjectInstructions>(*event);
      EXPECT_EQ(pi.context, context);
      EXPECT_TRUE(pi.flag);
    }
    // The flag starts false and is set only by the expected message; the last check then requires
    // a warning exactly when nothing was sent.
    bool warned = false;
    for (const auto& e : capture.events()) {
      if (e.message != "startup context unavailable") continue;
      warned = true;
      EXPECT_EQ(e.level, dovek_log::Level::Warn);
      EXPECT_EQ(e.target, "velmora::cmd::deferred_startup");
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].first, "error");
      // The thrown exception's what() text must arrive in the same field as a returned error:
      // \"boom\" for the throw, \"permission denied\" for the plain failure.
      EXPECT_EQ(e.fields[0].second, std::string(c.name) == "threw" ? "boom" : "permission denied");
    }
    EXPECT_EQ(warned, !c.sent) << c.name;
  }
}

TEST(StartHooks, ChainOrderWithAndWithoutWhatsNew) {
  for (bool whats_new : {true, false}) {
    std::vector<std::string> order;
    size_t senders_seen = 0;
    auto part = [&](std::string name) -> StartHook {
      return [&, name](AppEventSender events) {
        order.push_back(name);
        senders_seen += events.send(app::event::UpdateNotice{name}) ? 1 : 0;
      };
    };
    StartHookParts parts{part("update"), part("memory"), std::nullopt, part("deferred")};
    if (whats_new) parts.whats_new_ack = part("whats-new");
    bool ready = false;
    auto hook = event_channel_hook([&] { ready = true; }, chain(std::move(parts)));
    auto [tx, rx] = app::event::channel();
    hook(std::move(tx));
    EXPECT_TRUE(ready);
    std::vector<std::string> want = {"update", "memory", "whats-new", "deferred"};
    // Index 2 is \"whats-new\"; without it three names remain and three sends are expected.
    if (!whats_new) want.erase(want.begin() + 2);
    EXPECT_EQ(order, want);
    EXPECT_EQ(senders_seen, want.size()) << "every hook gets the same channel";
  }
}

// With no chain the hook still signals readiness, and its by-value sender ends with the call,
// which leaves the channel with no sender.
TEST(StartHooks, WithoutAChainReadinessAndTheSenderIsDropped) {
  bool ready = false;
  auto hook = event_channel_hook([&] { ready = true; }, std::nullopt);
  auto [tx, rx] = app::event::channel();
  hook(std::move(tx));
  EXPECT_TRUE(ready);
  EXPECT_EQ(rx.senders(), 0u);
}

class StandardHooks : public dovek_testing::TempHomeTest {};

// Leaving instructions out is no failure: both rounds must yield a context, and only the presence
// of its block differs.
TEST_F(StandardHooks, ChatVariantReadsInstructionsOnlyWhenTheConfigurationIncludesThem) {
  dovek_async::Runtime rt(1, 1);
  auto paths = *dovek_config::paths::Paths::from_root(state_root());
  fs::create_directories(home() / "project");
  std::ofstream(home() / "project" / "AGENTS.md") << "Run the tests.\n";
  dovek_env::Environment env({}, home());
  for (bool include : {true, false}) {
    dovek_config::Config config;
    config.include_project_instructions = include;
    auto d = DeferredStartup::create(paths, config, env, home() / "project");
    auto result = dovek_async::spawn(rt.executor(), await_result(d, rt.blocking_executor())).wait();
    ASSERT_TRUE(result) << include;
    EXPECT_EQ((*result)->block.has_value(), include);
  }
}

TEST_F(StandardHooks, ReplayAcknowledgeAndDiscover) {
  dovek_async::Runtime rt(2, 2);
  auto paths = *dovek_config::paths::Paths::from_root(state_root());
  fs::create_directories(home() / "project");
  std::ofstream(home() / "project" / "AGENTS.md") << "Run the tests.\n";

  auto update = std::make_shared<update_background::BackgroundUpdate>();
  update->notice = "Velmora update installed: 0.1.116 -> 0.2.0. Restart to use it.";
  // Counts the calls and reports Busy, so the update task has an outcome to handle without any
  // installation taking place.
  std::atomic<int> attempts = 0;
  update->attempt = [&] {
    ++attempts;
    return velmora_program::update_run::UpdateOutcome{"0.1.116", "", std::nullopt,
                                                      velmora_program::update_run::OutcomeKind::Busy};
  };
  // An hour is far longer than the test, so a repeat by the same task does not disturb the attempt
  // count checked at the end.
  update->interval = std::chrono::hours(1);

  fs::create_directories(state_root() / "update");
  // The stored last seen version, 0.1.1, lies below the 0.1.2 passed next, which is what makes a
  // notice pending.
  std::ofstream(state_root() / "update" / "changelog.json") << R"({"schema_version": 1, "last_seen_version": "0.1.1"})";
  auto whats_new = app::changelog::whats_new_for(paths, *dovek_formats::SemVer::parse("0.1.2"),
                                                 app::changelog::parse_changelog("## [0.1.2] - 2026-01-01\n- new\n"));
  ASSERT_TRUE(whats_new);

  dovek_env::Environment env({}, home());
  StartHookInputs in;
  in.update = update;
  auto memory = std::make_shared<dovek_runtime::memory_worker::MemoryWorker>("m");
  in.memory = memory;
  in.whats_new = whats_new;
  in.deferred = DeferredStartup::for_session_loop(home() / "project", state_root(), true, env);
  in.flag = true;
  // The empty `ready` function is skipped by the hook, so only the chain's own effects show.
  auto hook = event_channel_hook({}, chain(standard_parts(std::move(in), rt.executor(), rt.blocking_executor())));

  auto [tx, rx] = app::event::channel();
  // A copy goes in here because the same channel is used again for the second call.
  hook(tx);
  hook(std::move(tx));  // the interface reconnecting: still one update task

  EXPECT_EQ(memory->catch_up_state(), dovek_runtime::memory_worker::CatchUpState::Requested);
  // Read without waiting: the update hook comes first in the chain, ahead of the discovery launch,
  // so its replayed notice must head the queue.
  auto first = rx.try_recv();
  ASSERT_TRUE(first) << "the stored notice is replayed at once";
  EXPECT_EQ(std::get<app::event::UpdateNotice>(*first).text,
            "Velmora update installed: 0.1.116 -> 0.2.0. Restart to use it.");
  std::ifstream state(state_root() / "update" / "changelog.json");
  std::stringstream text;
  text << state.rdbuf();
  // The acknowledgement is written during the hook call itself, so the file can be read back
  // straight away with the new version in it.
  EXPECT_NE(text.str().find("\"0.1.2\""), std::string::npos) << text.str();

  // The update state keeps the latest sender, so the channel stays open: wait for the two launches.
  std::vector<app::event::AppEvent> later;
  // Counts afresh over everything collected so far, so the wait below can drain the channel in
  // several rounds without losing track.
  auto contexts_in = [&] {
    return std::count_if(later.begin(), later.end(), [](const app::event::AppEvent& e) {
      return std::holds_alternative<app::event::ProjectInstructions>(e);
    });
  };
  (void)dovek_testing::wait_until([&] {
    while (auto e = rx.try_recv()) later.push_back(std::move(*e));
    return contexts_in() >= 2;
  });
  // Two contexts are already in; this extra time lets a surplus event turn up and fail the exact
  // counts below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (auto e = rx.try_recv()) later.push_back(std::move(*e));
  size_t notices = 0, contexts = 0;
  for (auto& e : later) {
    if (std::holds_alternative<app::event::UpdateNotice>(e)) ++notices;
    if (auto* pi = std::get_if<app::event::ProjectInstructions>(&e)) {
      ++contexts;
      ASSERT_TRUE(pi->context);
      ASSERT_TRUE(pi->context->block);
      EXPECT_NE(pi->context->block->find("Run the tests."), std::string::npos);
    }
  }
  // The two calls replay two notices in total. The first was taken from the queue above, so one is
  // left in `later`.
  EXPECT_EQ(notices, 1u) << "replayed once to the reconnected channel";
  // Both launches go through the same DeferredStartup, so the second sends the shared result
  // without another discovery.
  EXPECT_EQ(contexts, 2u) << "each launch sends the one discovered context";
  (void)dovek_testing::wait_until([&] { return attempts.load() != 0; });
  EXPECT_EQ(attempts.load(), 1) << "one update task however often the channel reconnects";
}

}  // namespace
}  // namespace dovek_chat::program::deferred_startup
