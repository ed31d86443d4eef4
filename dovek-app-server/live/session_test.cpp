#include "dovek-app-server/live/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

#include "async/awaitable.h"
#include "async/lock.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/live/loop_hold_testing.h"
#include "dovek-app-server/live/settings.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-app-server/live/work_turn.h"
#include "dovek-app-server/subscribe_testing.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-telemetry/export.h"
#include "dovek-telemetry/instruments.h"
#include "dovek-telemetry/turn_outcomes_testing.h"
#include "session-store/overlay.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::live {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::live::Identity;
using dovek_app_server::live::LiveSession;

constexpr const char* kId = "4f1c2d3e-0000-4000-8000-000000000001";

std::shared_ptr<const LiveSession> session(
    dovek_app_server::backend::SessionLoop loop = dovek_app_server::backend::SessionLoop()) {
  auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
  chat.model = "model-0";
  return std::make_shared<const LiveSession>(
      std::move(chat), Identity{.thread_id = "t1", .session_id = "s1", .account_id = "a", .cwd = "/tmp"},
      /*side=*/false, /*unattended=*/false, /*used_ids=*/std::set<std::string>{}, std::move(loop));
}

v1::TurnStartRequest start_request() {
  v1::TurnStartRequest request;
  request.thread_id = "t1";
  request.input = v1::TurnInput{.id = kId, .text = "hello", .attachments = {}, .selected_visual_id = std::nullopt};
  return request;
}

// The running turn holds the conversation lock and changes the model in it; a reader on another
// thread reads only what was published, never the conversation itself.
TEST(LiveSessionLocksTest, ModelIsReadWhileATurnHoldsTheConversation) {
  dovek_async::Runtime runtime(/*threads=*/1, /*blocking_threads=*/1);
  auto live = session();
  auto held = dovek_app_server::live::hold_testing::try_now(runtime.executor(), live->conversation_hold());
  ASSERT_TRUE(held);
  EXPECT_FALSE(dovek_app_server::live::hold_testing::try_now(runtime.executor(), live->conversation_hold()));

  constexpr int kSwitches = 200;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    bool saw_last = false;
    while (!saw_last) {
      const std::string model = live->model();
      ASSERT_EQ(model.rfind("model-", 0), 0u) << model;
      (void)live->provider();
      saw_last = model == "model-" + std::to_string(kSwitches);
      if (done.load() && !saw_last) {
        saw_last = live->model() == "model-" + std::to_string(kSwitches);
        ASSERT_TRUE(saw_last);
      }
    }
  });
  for (int i = 1; i <= kSwitches; ++i) {
    // The engine's own change, then its publication at the end of the turn.
    live->chat(*held).model = "model-" + std::to_string(i);
    live->publish_settings(*held);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(live->model(), "model-" + std::to_string(kSwitches));
}

// A host for the tests' turns, its state under `root`.
dovek_app_server::live::TurnHost test_host(dovek_async::Runtime& runtime, const std::filesystem::path& root) {
  return {.runtime = &runtime,
          .credentials = nullptr,
          .config = std::make_shared<const dovek_config::Config>(dovek_config::Config::default_config()),
          .paths = dovek_config::paths::Paths::from_root(root).value(),
          .output_limit = 16384};
}

// The notice that ends the viewer's turn, completed or failed, waited for up to 30 seconds.
std::optional<v1::Notification> turn_end(dovek_app_server::server_testing::TestClient& viewer) {
  std::optional<v1::Notification> last;
  (void)dovek_testing::wait_until(
      [&] {
        for (auto& f : viewer.take())
          if (const auto* n = f.notification(); n && (n->turn_completed() || n->turn_failed())) last = *n;
        return last.has_value();
      },
      std::chrono::seconds(30));
  return last;
}

using StartReply = std::expected<v1::TurnStartResponse, v1::Error>;

dovek_async::TaskHandle<StartReply> start_on(dovek_async::Runtime& runtime, std::shared_ptr<const LiveSession> live,
                                             dovek_app_server::live::TurnHost host, v1::TurnStartRequest request) {
  return dovek_async::spawn(runtime.executor(), dovek_app_server::live::start_turn_request(
                                                    std::move(live), std::move(host), std::move(request)));
}

// A session on a loop of `runtime` that one viewer watches from the start, and a host for its
// turns whose state lies in a temporary folder.
struct WatchedSession {
  explicit WatchedSession(dovek_async::Runtime& runtime)
      : live(session(dovek_app_server::backend::SessionLoop::next_of(&runtime))),
        viewer(runtime.executor()),
        host(test_host(runtime, root.path())) {
    subscribed = static_cast<bool>(
        dovek_app_server::server_testing::subscribe_on_loop(runtime.executor(), *live, 1, viewer.outbound(), {}));
  }
  dovek_testing::TempDir root;
  std::shared_ptr<const LiveSession> live;
  dovek_app_server::server_testing::TestClient viewer;
  const dovek_app_server::live::TurnHost host;
  bool subscribed = false;
};

// Begins turn kId of the watched session, the shell command "true" whose work is `work`: what
// the start answered.
StartReply begin_shell_turn(dovek_async::Runtime& runtime, const WatchedSession& watched,
                            std::function<dovek_async::Async<void>(WorkContext&)> work) {
  WorkTurn turn{.turn_id = kId, .started = {}, .work = std::move(work), .running_text = kTurnRunning, .check = nullptr};
  turn.started.set_user_shell_command().command = "true";
  return dovek_async::spawn(runtime.executor(), begin_work_turn(watched.live, watched.host, std::move(turn))).wait();
}

// A fork holds the work lock for its whole length: a turn start waits for it, its input id still
// free, and goes on once the fork lets go; a reader of the conversation is waited for the same way.
TEST(LiveSessionLocksTest, TurnStartWaitsWhileAForkHoldsTheWorkLock) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  auto live = session(dovek_app_server::backend::SessionLoop::next_of(&runtime));
  auto id_taken = [&] {
    return dovek_async::spawn(runtime.executor(), live->loop().call([&] { return live->input_ids().contains(kId); }))
        .wait();
  };
  auto work = dovek_app_server::live::hold_testing::hold_now(runtime.executor(), live->turns().work_hold());
  auto chat = dovek_app_server::live::hold_testing::try_now(runtime.executor(), live->conversation_hold());
  ASSERT_TRUE(chat);
  auto starting = start_on(runtime, live, {}, start_request());
  // It cannot have answered while the locks are held, however far it got.
  EXPECT_FALSE(starting.is_finished());
  EXPECT_FALSE(id_taken());
  work.release();
  EXPECT_FALSE(starting.is_finished());
  chat->release();
  // Free again: the start gets past the locks (this host runs no turns) and claims the id.
  auto admitted = starting.wait();
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().message, "This server cannot run turns");
  EXPECT_TRUE(id_taken());
  EXPECT_TRUE(dovek_app_server::live::hold_testing::is_free(runtime.executor(), live->turns().work_hold()));
  EXPECT_TRUE(dovek_app_server::live::hold_testing::try_now(runtime.executor(), live->conversation_hold()));
}

// An input being prepared is refused a second preparation, and a closed session refuses every
// one; a preparation the close interrupted ends with its own refusal.
TEST(LiveSessionLocksTest, PreparationIsMarkedOnceAndEndsWithTheSession) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  auto live = session(dovek_app_server::backend::SessionLoop::next_of(&runtime));
  const auto& preparations = live->turns().preparations();
  int idle = 0;
  {
    auto first = preparations.begin(kId, [&idle] { ++idle; });
    ASSERT_TRUE(first);
    auto again = preparations.begin(kId, nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, v1::ErrorCode::Conflict);
    EXPECT_EQ(again.error().message, "Session is closed or input is already being prepared");
    auto other = preparations.begin("4f1c2d3e-0000-4000-8000-000000000009", [&idle] { ++idle; });
    ASSERT_TRUE(other);
    EXPECT_FALSE(preparations.can_start());
    EXPECT_FALSE(preparations.interrupt("4f1c2d3e-0000-4000-8000-00000000000a"));
    EXPECT_TRUE(preparations.interrupt(kId));
    EXPECT_TRUE(first->cancelled());
    EXPECT_FALSE(other->cancelled());
  }
  // Their ends are posted to the session's loop: one call there runs after them.
  dovek_async::spawn(runtime.executor(), live->loop().call([] {})).wait();
  // Only the last of the two to go found the session idle.
  EXPECT_EQ(idle, 1);
  EXPECT_TRUE(preparations.can_start());
  EXPECT_FALSE(preparations.interrupt(std::nullopt));

  // A start whose preparation waits for the blocking pool (its text may name a command) when the
  // session shuts down.
  std::promise<void> gate;
  std::promise<void> busy;
  dovek_async::post(runtime.blocking_executor(), [&busy, open = gate.get_future().share()] {
    busy.set_value();
    open.wait();
  });
  busy.get_future().wait();
  dovek_app_server::live::TurnHost host =
      test_host(runtime, std::filesystem::temp_directory_path() / "live-prepare-none");
  auto request = start_request();
  request.input->text = "/nothing to run";
  auto starting = start_on(runtime, live, host, request);
  // Looked at on the session's loop, where the start marks it.
  auto can_start = [&] {
    return dovek_async::spawn(runtime.executor(), live->loop().call([&] { return preparations.can_start(); })).wait();
  };
  while (can_start()) std::this_thread::yield();
  dovek_async::spawn(runtime.executor(), live->shut_down()).wait();
  gate.set_value();
  auto refused = starting.wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused.error().message, "Turn preparation was cancelled");
  EXPECT_FALSE(live->input_ids().contains(kId));
  auto late = preparations.begin(kId, nullptr);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Session is closed or input is already being prepared");
}

// A real turn whose first step is held back (the one blocking thread is busy): while it runs it
// holds the conversation, so a fork's try of it fails, a second start is refused, and the model
// is still read; shut-down stops it and leaves both locks free.
TEST(LiveSessionLocksTest, ARunningTurnHoldsTheConversationUntilItEnds) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  const auto root = std::filesystem::temp_directory_path() / ("live-locks-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::promise<void> gate;
  std::promise<void> busy;
  dovek_async::post(runtime.blocking_executor(), [&gate, &busy, open = gate.get_future().share()] {
    busy.set_value();
    open.wait();
  });
  busy.get_future().wait();

  auto live = session(dovek_app_server::backend::SessionLoop::next_of(&runtime));
  const dovek_app_server::live::TurnHost host = test_host(runtime, root);
  auto started = start_on(runtime, live, host, start_request()).wait();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(live->turn_running());
  EXPECT_FALSE(dovek_app_server::live::hold_testing::try_now(runtime.executor(), live->conversation_hold()));
  EXPECT_EQ(live->model(), "model-0");
  auto second = start_request();
  second.input->id = "4f1c2d3e-0000-4000-8000-000000000002";
  auto refused = start_on(runtime, live, host, second).wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a turn is already running");

  auto stopping = dovek_async::spawn(runtime.executor(), live->shut_down());
  gate.set_value();
  stopping.wait();
  EXPECT_FALSE(live->turn_running());
  EXPECT_TRUE(dovek_app_server::live::hold_testing::try_now(runtime.executor(), live->conversation_hold()));
  EXPECT_TRUE(dovek_app_server::live::hold_testing::is_free(runtime.executor(), live->turns().work_hold()));
  std::filesystem::remove_all(root);
}

// A turn interrupted while it waits for its MCP tools stops waiting at once: its viewer is shown
// it start, then end as cancelled, and the session is free for the next one. The turn was
// accepted, so the saved session's recency is its own.
TEST(LiveSessionLocksTest, AnInterruptCutsTheWaitForTheToolsShort) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  const auto root = std::filesystem::temp_directory_path() / ("live-mcp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
  chat.model = "model-0";
  chat.writer.emplace(dovek_session_store::writer::SessionWriter::create_for_model_target(
                          dovek_config::paths::Paths::from_root(root).value(), "prov", "model-0", "/tmp")
                          .value());
  ASSERT_TRUE(chat.writer->materialize());
  const std::filesystem::path transcript = chat.writer->path();
  auto live = std::make_shared<const LiveSession>(
      std::move(chat), Identity{.thread_id = "t1", .session_id = "s1", .account_id = "a", .cwd = "/tmp"},
      /*side=*/false, /*unattended=*/false, /*used_ids=*/std::set<std::string>{},
      dovek_app_server::backend::SessionLoop::next_of(&runtime));
  dovek_app_server::server_testing::TestClient viewer(runtime.executor());
  ASSERT_TRUE(dovek_app_server::server_testing::subscribe_on_loop(runtime.executor(), *live, 1, viewer.outbound(),
                                                                  {.name = "tui"}));
  (void)viewer.take();
  std::atomic<int> waits{0};
  dovek_app_server::live::TurnHost host = test_host(runtime, root);
  host.mcp_current = [&waits]() -> dovek_async::Async<void> {
    ++waits;
    return dovek_async::sleep_for(std::chrono::hours(1));
  };
  auto started = start_on(runtime, live, host, start_request()).wait();
  ASSERT_TRUE(started) << started.error().message;
  while (waits.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(live->turns().interrupt(std::nullopt));
  while (live->turn_running()) std::this_thread::yield();
  // The final notification is sent after the slot empties.
  std::vector<std::string> kinds;
  while (kinds.empty() || kinds.back() != "TurnCompleted") {
    for (auto& kind : viewer.take_kinds()) kinds.push_back(kind);
    std::this_thread::yield();
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"TurnStarted", "TurnCompleted"}));
  EXPECT_EQ(dovek_session_store::overlay::read_overlay(transcript).value().recency_turn_id, kId);
  dovek_async::spawn(runtime.executor(), live->shut_down()).wait();
  std::filesystem::remove_all(root);
}

using dovek_telemetry::exporting::TurnOutcomes;

// In a process of its own, with telemetry on: a turn interrupted while it waits for its MCP tools
// never reaches the engine, and is still one turn to telemetry, a cancelled one.
TEST(LiveSessionLocksTest, ATurnInterruptedBeforeItsWorkIsCountedAsCancelled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto counted = [] {
    namespace t = dovek_telemetry;
    auto exporter = std::make_shared<TurnOutcomes>();
    auto pipelines = std::make_shared<t::Pipelines>(exporter);
    t::set_telemetry(std::make_shared<t::turn::Instruments>(t::turn::Instruments{pipelines}));
    dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
    const auto root = std::filesystem::temp_directory_path() / ("live-span-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    auto live = session(dovek_app_server::backend::SessionLoop::next_of(&runtime));
    std::atomic<int> waits{0};
    dovek_app_server::live::TurnHost host = test_host(runtime, root);
    host.mcp_current = [&waits]() -> dovek_async::Async<void> {
      ++waits;
      return dovek_async::sleep_for(std::chrono::hours(1));
    };
    bool ok = start_on(runtime, live, host, start_request()).wait().has_value();
    while (ok && waits.load() == 0) std::this_thread::yield();
    ok = ok && live->turns().interrupt(std::nullopt);
    while (live->turn_running()) std::this_thread::yield();
    dovek_async::spawn(runtime.executor(), live->shut_down()).wait();
    std::filesystem::remove_all(root);
    pipelines->force_flush();
    std::lock_guard lock(exporter->mu);
    if (exporter->outcomes != std::vector<std::string>{"cancelled"}) {
      std::fprintf(stderr, "outcomes:");
      for (const auto& o : exporter->outcomes) std::fprintf(stderr, " %s", o.c_str());
      std::fprintf(stderr, "\n");
      return false;
    }
    return ok;
  };
  EXPECT_EXIT(dovek_testing::exit_child(counted() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// An interrupt that reaches a turn after its work has ended but before it has left its place is
// accepted, and the turn ends as cancelled: its end tells the interrupt's outcome, not the work's.
TEST(LiveSessionLocksTest, AnInterruptAcceptedAsTheTurnWindsUpEndsItAsCancelled) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  WatchedSession w(runtime);
  ASSERT_TRUE(w.subscribed);
  // The work takes the turn-state hold for the test as its last step, so the turn, its work done,
  // waits for it before it leaves its place.
  std::optional<LoopHold::Held> work_hold;
  std::atomic<bool> worked{false};
  auto begun = begin_shell_turn(runtime, w, [&](WorkContext& context) -> dovek_async::Async<void> {
    auto holding = context.session->turns().work_hold().hold();
    work_hold.emplace(co_await std::move(holding));
    worked.store(true);
  });
  ASSERT_TRUE(begun) << begun.error().message;
  while (!worked.load()) std::this_thread::yield();
  // Asked on the session's loop, where the turn goes on from its work to the hold without a pause.
  auto interrupting = w.live->loop().call([&] { return w.live->turns().interrupt(std::nullopt); });
  EXPECT_TRUE(dovek_async::spawn(runtime.executor(), std::move(interrupting)).wait());
  work_hold.reset();
  const auto end = turn_end(w.viewer);
  ASSERT_TRUE(end && end->turn_completed());
  EXPECT_EQ(end->turn_completed()->turn_id, kId);
  EXPECT_TRUE(end->turn_completed()->cancelled);
  dovek_async::spawn(runtime.executor(), w.live->shut_down()).wait();
}

// An interrupt that comes after a start has checked its preparation, while the start still waits
// to begin its turn, is accepted for the preparation; the turn the start then begins is stopped at
// once, not run as if nothing had been asked.
TEST(LiveSessionLocksTest, AnInterruptAcceptedAsAStartBeginsItsTurnStopsThatTurn) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  WatchedSession w(runtime);
  ASSERT_TRUE(w.subscribed);
  auto id_taken = [&] {
    return dovek_async::spawn(runtime.executor(),
                              w.live->loop().call([&] { return w.live->input_ids().contains(kId); }))
        .wait();
  };
  // Held by the test, the conversation keeps the start between its checks and its turn.
  auto chat = dovek_app_server::live::hold_testing::try_now(runtime.executor(), w.live->conversation_hold());
  ASSERT_TRUE(chat);
  auto starting = start_on(runtime, w.live, w.host, start_request());
  while (!id_taken()) std::this_thread::yield();
  const auto stopped =
      dovek_async::spawn(runtime.executor(), w.live->interrupt_turn(v1::TurnInterruptRequest{.thread_id = "t1"}))
          .wait();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->accepted);
  chat->release();
  auto started = starting.wait();
  ASSERT_TRUE(started) << started.error().message;
  const auto last = turn_end(w.viewer);
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->turn_completed()) << "the turn ran instead of stopping";
  EXPECT_EQ(last->turn_completed()->turn_id, kId);
  EXPECT_TRUE(last->turn_completed()->cancelled);
  dovek_async::spawn(runtime.executor(), w.live->shut_down()).wait();
}

// Each turn start records how its client presents replies on the conversation: a terminal's turn
// after a graphical application's turn is answered for the terminal again, and the other way round.
TEST(LiveSessionLocksTest, EachTurnStartRecordsItsClientsPresentation) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  WatchedSession w(runtime);
  ASSERT_TRUE(w.subscribed);
  const struct {
    const char* id;
    bool graphical;
  } starts[] = {
      {"4f1c2d3e-0000-4000-8000-000000000011", true},
      {"4f1c2d3e-0000-4000-8000-000000000012", false},
      {"4f1c2d3e-0000-4000-8000-000000000013", true},
  };
  for (const auto& start : starts) {
    TurnHost host = w.host;
    host.presentation = start.graphical;
    v1::TurnStartRequest request = start_request();
    request.input->id = start.id;
    auto started = start_on(runtime, w.live, host, std::move(request)).wait();
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(turn_end(w.viewer)) << start.id;
    auto chat = dovek_app_server::live::hold_testing::hold_now(runtime.executor(), w.live->conversation_hold());
    auto& conversation = w.live->chat(chat);
    if (!conversation.system_prompt) conversation.system_prompt = "You are velmora.";
    const auto prompt = conversation.cache_prefix().system_prompt.value_or("");
    EXPECT_EQ(prompt.find("The user reads your responses in a graphical chat application.") != std::string::npos,
              start.graphical)
        << start.id;
  }
  dovek_async::spawn(runtime.executor(), w.live->shut_down()).wait();
}

// A serving mode changed while a turn winds up, after the turn has let go of the conversation but
// before it has left its place, is published for the next turn; the turn's end keeps it, where it
// published the mode the conversation had when it let go.
TEST(LiveSessionLocksTest, AServingModeChangedAsTheTurnWindsUpOutlivesTheTurn) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  WatchedSession w(runtime);
  ASSERT_TRUE(w.subscribed);
  const v1::Speed before = w.live->settings().speed;
  ASSERT_NE(before, v1::Speed::Fast);
  dovek_execution_contracts::cancel::CancelToken gate;
  std::atomic<bool> working{false};
  auto begun = begin_shell_turn(runtime, w, [&](WorkContext&) -> dovek_async::Async<void> {
    working.store(true);
    auto waiting = gate.cancelled();
    co_await std::move(waiting);
  });
  ASSERT_TRUE(begun) << begun.error().message;
  while (!working.load()) std::this_thread::yield();
  // In line for the turn-state hold: the test, then the change, then the turn once its work ends.
  auto work = dovek_app_server::live::hold_testing::hold_now(runtime.executor(), w.live->turns().work_hold());
  v1::ThreadSettingsUpdateRequest fast;
  fast.thread_id = "t1";
  fast.speed = v1::Speed::Fast;
  auto changing = dovek_async::spawn(w.live->loop().executor_or(runtime.executor()),
                                     settings::change_settings(w.live, std::move(fast)));
  for (int i = 0; i < 3; ++i) dovek_async::spawn(runtime.executor(), w.live->loop().call([] {})).wait();
  gate.cancel();
  for (int i = 0; i < 3; ++i) dovek_async::spawn(runtime.executor(), w.live->loop().call([] {})).wait();
  work.release();
  auto changed = changing.wait();
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->speed, v1::Speed::Fast);
  const auto end = turn_end(w.viewer);
  EXPECT_TRUE(end && end->turn_completed());
  const v1::ThreadSettings after = dovek_async::spawn(runtime.executor(), w.live->published_settings()).wait();
  EXPECT_EQ(after.speed, v1::Speed::Fast);
  dovek_async::spawn(runtime.executor(), w.live->shut_down()).wait();
}

// Shut-down ends with the session's canvas work: it returns only once that work is over.
TEST(LiveSessionLocksTest, ShutDownWaitsForTheCanvasWork) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  auto live = session(dovek_app_server::backend::SessionLoop::next_of(&runtime));
  auto finished = std::make_shared<std::atomic<bool>>(false);
  live->set_canvas_work([finished]() -> dovek_async::Async<void> {
    auto pause = dovek_async::sleep_for(std::chrono::milliseconds(50));
    co_await std::move(pause);
    finished->store(true);
  });
  dovek_async::spawn(runtime.executor(), live->shut_down()).wait();
  EXPECT_TRUE(finished->load());
}

// A compaction names its session and needs it open and idle.
TEST(LiveSessionLocksTest, ACompactionIsRefusedForAnotherThreadOrAClosedSession) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  auto live = session(dovek_app_server::backend::SessionLoop::next_of(&runtime));
  auto compact = [&](std::string thread) {
    return dovek_async::spawn(runtime.executor(),
                              dovek_app_server::live::start_compaction(
                                  live, {}, v1::ThreadCompactRequest{.thread_id = std::move(thread)}))
        .wait();
  };
  auto other = compact("t2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(other.error().message, "unknown thread_id");
  dovek_async::spawn(runtime.executor(), live->shut_down()).wait();
  auto closed = compact("t1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, v1::ErrorCode::Conflict);
  EXPECT_EQ(closed.error().message, "Session is closed or input is already being prepared");
}

// A client that attaches, and the stage's listing, see the session with the settings it has
// published, as every reply to the client shows them.
TEST(LiveSessionViewTest, AnAttachingClientAndTheListingSeeThePublishedSettings) {
  dovek_async::Runtime runtime(/*threads=*/2, /*blocking_threads=*/1);
  auto live = session(dovek_app_server::backend::SessionLoop::next_of(&runtime));
  dovek_app_server::server_testing::TestClient client(runtime.executor());
  auto answered =
      dovek_app_server::server_testing::subscribe_on_loop(runtime.executor(), *live, 7, client.outbound(), {});
  ASSERT_TRUE(answered);
  ASSERT_TRUE(answered->settings);
  EXPECT_EQ(answered->settings->model, "model-0");
  std::optional<v1::ThreadInfo> shown;
  EXPECT_TRUE(dovek_testing::wait_until(
      [&] {
        for (auto& f : client.take())
          if (const auto* n = f.notification(); n && n->thread_started()) shown = n->thread_started()->thread;
        return shown.has_value();
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->thread_id, "t1");
  ASSERT_TRUE(shown->settings);
  EXPECT_EQ(shown->settings->model, "model-0");
  EXPECT_EQ(shown->settings->revision, answered->settings->revision);
  const v1::ThreadInfo listed = dovek_async::spawn(runtime.executor(), live->listed_thread()).wait();
  EXPECT_EQ(listed.cwd, "/tmp");
  ASSERT_TRUE(listed.settings);
  EXPECT_EQ(listed.settings->model, "model-0");
  EXPECT_EQ(listed.settings->revision, answered->settings->revision);
  dovek_async::spawn(runtime.executor(), live->shut_down()).wait();
}

}  // namespace

}  // namespace dovek_app_server::live
