// The work a live session starts by itself, on a real runtime against a fake gateway: peer
// deliveries, cloud-task results and automation runs come in through in-memory fakes of their
// sources, as their own components will hand them in.

#include "dovek-app-server/live/next.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/live/own_work.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/session_automations.h"
#include "dovek-app-server/live/settings.h"
#include "dovek-app-server/live/turn_sink.h"
#include "dovek-app-server/live/work_turn.h"
#include "dovek-app-server/subscribe_testing.h"
#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/credentials.h"
#include "formats/json_value.h"
#include "log/log.h"
#include "testing/fake_gateway.h"
#include "testing/gate.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"
#include "text/utf8.h"

namespace dovek_app_server::live {
namespace {

namespace v1 = dovek_protocol::v1;
namespace delivery = dovek_runtime::root_messaging::delivery;
using dovek_formats::json::Array;
using dovek_formats::json::Object;
using dovek_formats::json::Value;
using dovek_testing::GatewayReply;

constexpr const char* kAccount = "issuer\nuser-1";

class FixedCredentials final : public dovek_runtime::credentials::CredentialProvider {
 public:
  dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>> credential(
      std::optional<std::string>) const override {
    co_return dovek_runtime::credentials::AccessCredential{.token = "tok", .account = kAccount, .expires_at = {}};
  }
  dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>();
  }
  std::optional<std::string> signed_in_account() const override { return kAccount; }
};

// Automations with at most one run due at a time; records every run's end.
class FakeAutomations final : public dovek_runtime::automations::Automations {
 public:
  void make_due(dovek_runtime::automations::AutomationRun run) {
    std::lock_guard lock(mu_);
    due_ = std::move(run);
  }
  bool has_scheduled(Clock::time_point) const override { return true; }
  using Automations::claim;
  [[nodiscard]] std::expected<std::optional<dovek_runtime::automations::AutomationRun>, std::string> claim(
      Clock::time_point, dovek_runtime::automations::LockWait) override {
    std::unique_lock lock(mu_);
    ++claims_;
    if (unreadable) return std::unexpected(*unreadable);
    held_cv_.notify_all();
    held_cv_.wait(lock, [this] { return !held_; });
    return std::exchange(due_, std::nullopt);
  }
  // While held, a claim waits for the release.
  void hold_claims() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release_claims() {
    std::lock_guard lock(mu_);
    held_ = false;
    held_cv_.notify_all();
  }
  size_t claims() const {
    std::lock_guard lock(mu_);
    return claims_;
  }
  [[nodiscard]] std::expected<void, std::string> finish(const dovek_runtime::automations::AutomationRun& run,
                                                        std::optional<std::string> error, Clock::time_point) override {
    std::lock_guard lock(mu_);
    finished_.emplace_back(run.job_id, error.value_or("success"));
    return {};
  }
  // While set, every claim fails with this text, as a store that cannot be read.
  std::optional<std::string> unreadable;
  // Takes over the other store's due run; refused while `refuse_adopt` is set.
  [[nodiscard]] std::expected<void, std::string> adopt(Automations& cleared) override {
    if (refuse_adopt) return std::unexpected(std::string("the store is locked"));
    auto& other = dynamic_cast<FakeAutomations&>(cleared);
    std::scoped_lock lock(mu_, other.mu_);
    if (other.due_) due_ = std::exchange(other.due_, std::nullopt);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  bool refuse_adopt = false;

 private:
  mutable std::mutex mu_;
  std::condition_variable held_cv_;
  bool held_ = false;
  size_t claims_ = 0;
  std::optional<dovek_runtime::automations::AutomationRun> due_;
  std::vector<std::pair<std::string, std::string>> finished_;
};

class IdleCloudRuntime final : public dovek_runtime::cloud_tasks::CloudTasks {
 public:
  std::vector<dovek_runtime::cloud_tasks::CloudTaskChange> statuses() const override { return running; }
  std::vector<dovek_runtime::cloud_tasks::CloudTaskChange> running;
  bool busy() const override { return false; }
  void stop() override {}
};

using dovek_testing::Gate;

std::string sse_chunk(Object delta, std::optional<std::string> finish_reason = std::nullopt) {
  Object choice{{"delta", std::move(delta)}};
  if (finish_reason) choice.emplace("finish_reason", *finish_reason);
  return Value(Object{{"choices", Array{std::move(choice)}}}).dump();
}
GatewayReply answer(std::string_view text) {
  return GatewayReply::sse({sse_chunk({{"content", text}}), sse_chunk({}, std::string("stop"))});
}
GatewayReply goal_done() {
  Object call{{"index", 0},
              {"id", "c1"},
              {"function", Object{{"name", "update_goal"}, {"arguments", R"({"status":"complete"})"}}}};
  return GatewayReply::sse(
      {sse_chunk({{"tool_calls", Array{std::move(call)}}}), sse_chunk({}, std::string("tool_calls"))});
}

std::string cause_of(const v1::TurnStarted& s) {
  if (s.user_message()) return "user";
  if (s.peer_message()) return "peer";
  if (s.cloud_task_result()) return "cloud";
  if (s.automation_turn()) return "automation";
  if (s.goal_turn()) return "goal";
  return "other";
}

class OwnWorkTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_async::Runtime runtime{2, 1};
  dovek_testing::FakeGateway gateway;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  server_testing::TestClient viewer{runtime.executor()};
  std::vector<v1::ServerFrame> frames;

  ~OwnWorkTest() override { gate->release(); }

  TurnHost host(bool can_run = true) {
    std::filesystem::create_directories(state_root());
    TurnHost h{.runtime = &runtime,
               .credentials = std::make_shared<FixedCredentials>(),
               .config = std::make_shared<dovek_config::Config>(dovek_config::Config::default_config()),
               .paths = dovek_config::paths::Paths::from_root(state_root()).value(),
               .output_limit = kOutputLimit};
    if (!can_run) h.paths.reset();
    return h;
  }

  std::shared_ptr<const LiveSession> session() {
    auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "tok").value();
    chat.provider_base_url = gateway.base_url();
    chat.model_context_windows[dovek_core::session::capacity::capacity_key(chat)] = 200'000;
    auto s = std::make_shared<LiveSession>(
        std::move(chat),
        Identity{.thread_id = "thread-1", .session_id = "thread-1", .account_id = kAccount, .cwd = home()},
        /*side=*/false, /*unattended=*/false, std::set<std::string>{}, backend::SessionLoop(runtime.loop()));
    EXPECT_TRUE(server_testing::subscribe_on_loop(runtime.executor(), *s, 1, viewer.outbound(),
                                                  subscribers::Watcher{.name = "test"}));
    return s;
  }

  // The deliveries waiting in the session's queue, read on its loop.
  size_t waiting(const std::shared_ptr<const LiveSession>& s) {
    return dovek_async::spawn(runtime.executor(), s->loop().call([&s] { return s->own().peers->waiting(); })).wait();
  }

  // Reads the viewer's frames until `done` holds of them; a hang guard, not a speed check.
  void drain_until(const std::function<bool(const std::vector<v1::ServerFrame>&)>& done) {
    ASSERT_TRUE(dovek_testing::wait_until(
        [&] {
          for (auto& f : viewer.take()) frames.push_back(std::move(f));
          return done(frames);
        },
        std::chrono::seconds(60)));
  }
  static size_t ended(const std::vector<v1::ServerFrame>& fs) {
    size_t n = 0;
    for (const auto& f : fs)
      if (f.notification() && (f.notification()->turn_completed() || f.notification()->turn_failed())) ++n;
    return n;
  }
  std::vector<std::string> causes() const {
    std::vector<std::string> out;
    for (const auto& f : frames)
      if (f.notification() && f.notification()->turn_started())
        out.push_back(cause_of(*f.notification()->turn_started()));
    return out;
  }
  // Waits until no step of the session's own work keeps the turn-state hold.
  void settle(const LiveSession& s) {
    dovek_async::block_on(runtime.executor(), [](const LiveSession& s) -> dovek_async::Async<void> {
      auto holding = s.turns().work_hold().hold();
      auto held = co_await std::move(holding);
    }(s));
  }
  // Starts `s`'s own work on cloud tasks alone, run by `cloud`, a fresh host reporting to `events`.
  void start_cloud_tasks(const std::shared_ptr<const LiveSession>& s,
                         std::shared_ptr<dovek_runtime::cloud_tasks::CloudTasks> cloud,
                         const std::shared_ptr<cloud_tasks::StatusQueue>& events) {
    LiveSession::start_own_work(
        s,
        OwnWorkSources{.peer_inbox = {},
                       .automations = {},
                       .cloud_tasks = cloud_tasks::SessionCloudTasks{.runtime = std::move(cloud),
                                                                     .host = std::make_shared<cloud_tasks::ServerHost>(
                                                                         "origin", nullptr, events),
                                                                     .events = events},
                       .gate = {}},
        host());
  }
  // Starts `s`'s own work on the deliveries of `inbox` behind a stopping gate that stays shut, as
  // a stop or a retirement holds it, while `closed` holds.
  void start_behind_the_gate(const std::shared_ptr<const LiveSession>& s, std::shared_ptr<delivery::Deliveries> inbox,
                             std::shared_ptr<std::atomic<bool>> closed) {
    dovek_async::Admission hub_gate;
    LiveSession::start_own_work(s,
                                OwnWorkSources{.peer_inbox = std::move(inbox),
                                               .automations = {},
                                               .cloud_tasks = {},
                                               .gate =
                                                   [closed = std::move(closed), hub_gate] {
                                                     if (closed->load())
                                                       return std::optional<dovek_async::Admission::Ticket>();
                                                     return hub_gate.try_enter();
                                                   }},
                                host());
  }
  // Hands `s` a delivery of `body` through `inbox` and waits until it waits in the session's
  // queue and the session's own work has settled.
  void deliver_and_wait(const std::shared_ptr<const LiveSession>& s, delivery::Deliveries& inbox, std::string body);
  // What the sender of a delivery is told through `reply` once the delivery is done with.
  std::optional<delivery::RootMessageTurnCompletion> told_through(std::shared_ptr<delivery::Completion> reply) {
    std::optional<delivery::RootMessageTurnCompletion> out;
    dovek_async::block_on(runtime.executor(), [](auto reply, auto* out) -> dovek_async::Async<void> {
      auto op = reply->receive();
      *out = co_await std::move(op);
    }(std::move(reply), &out));
    return out;
  }
  // A user turn whose answer waits at the gate.
  void start_held_turn(const std::shared_ptr<const LiveSession>& s, const TurnHost& h) {
    auto held = answer("u");
    held.response.on_chunk_write = [g = gate](size_t i) {
      if (i == 1) g->wait();
    };
    gateway.push_chat(std::move(held));
    v1::TurnStartRequest start{.thread_id = "thread-1",
                               .input = v1::TurnInput{.id = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a", .text = "hello"},
                               .model = std::nullopt};
    auto started = dovek_async::spawn(runtime.executor(), start_turn_request(s, h, start)).wait();
    ASSERT_TRUE(started) << started.error().message;
  }
};

delivery::RootMessageDelivery peer_delivery(std::string body, uint64_t generation,
                                            std::shared_ptr<std::atomic<uint64_t>> counter,
                                            std::shared_ptr<delivery::Completion> reply) {
  delivery::RootMessageDelivery d;
  d.turn.delivery_id = "d-1";
  d.turn.sender_session_id = "peer-session";
  d.turn.body = std::move(body);
  d.generation_counter = std::move(counter);
  d.generation = generation;
  d.completion = std::make_shared<delivery::CompletionSender>(std::move(reply));
  return d;
}

void OwnWorkTest::deliver_and_wait(const std::shared_ptr<const LiveSession>& s, delivery::Deliveries& inbox,
                                   std::string body) {
  auto d = peer_delivery(std::move(body), 1, std::make_shared<std::atomic<uint64_t>>(1),
                         std::make_shared<delivery::Completion>(1));
  ASSERT_EQ(inbox.try_send(d), dovek_async::TrySend::Sent);
  drain_until([&](const auto&) { return waiting(s) == 1; });
  settle(*s);
}

[[nodiscard]] std::expected<v1::ThreadSettings, v1::Error> goal_request(
    dovek_async::Runtime& runtime, std::shared_ptr<const LiveSession> s, TurnHost h,
    const std::function<void(v1::ThreadGoalRequest&)>& action) {
  v1::ThreadGoalRequest request{.thread_id = "thread-1"};
  action(request);
  std::optional<std::expected<v1::ThreadSettings, v1::Error>> out;
  dovek_async::block_on(runtime.executor(),
                        [](auto s, TurnHost h, v1::ThreadGoalRequest r, auto* out) -> dovek_async::Async<void> {
                          auto op = goals::set_goal(s, h, std::move(r), false);
                          *out = co_await std::move(op);
                        }(s, h, request, &out));
  return *out;
}

// Work of four kinds that becomes due during one turn starts after it, one turn at a time, in a
// fixed order: the peer's message, the cloud task's result, the automation's run, the goal.
TEST_F(OwnWorkTest, WorkDueTogetherStartsInItsOrder) {
  struct Row {
    const char* name;
    bool peer, cloud, automation, goal;
    std::vector<std::string> order;
  };
  const Row rows[] = {
      {"all four", true, true, true, true, {"user", "peer", "cloud", "automation", "goal"}},
      {"cloud result and goal", false, true, false, true, {"user", "cloud", "goal"}},
      {"peer and automation", true, false, true, false, {"user", "peer", "automation"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    frames.clear();
    gate = std::make_shared<Gate>();
    const size_t requests_before = gateway.requests_to("/v1/chat/completions").size();
    auto s = session();
    const TurnHost h = host();
    auto inbox = std::make_shared<delivery::Deliveries>(16);
    auto automations = std::make_shared<FakeAutomations>();
    // The results wait on the session's loop, reported from the test's thread as a run's would be.
    auto events = std::make_shared<cloud_tasks::StatusQueue>(s->loop().executor_or(runtime.executor()), 16);
    auto cloud_host = std::make_shared<cloud_tasks::ServerHost>("origin", nullptr, events, s->loop());
    // Begun first: a client's turn start does not wait for the automation timer's tick.
    start_held_turn(s, h);
    LiveSession::start_own_work(
        s,
        OwnWorkSources{.peer_inbox = inbox,
                       .automations = automations,
                       .cloud_tasks =
                           cloud_tasks::SessionCloudTasks{
                               .runtime = std::make_shared<IdleCloudRuntime>(), .host = cloud_host, .events = events},
                       .gate = {}},
        h);
    // What each own turn is to be answered with, in the order expected.
    for (const auto& kind : row.order) {
      if (kind == "peer") gateway.push_chat(answer("peer answer"));
      if (kind == "cloud") gateway.push_chat(answer("c"));
      if (kind == "automation") gateway.push_chat(answer("a"));
      if (kind == "goal") {
        gateway.push_chat(goal_done());
        gateway.push_chat(answer("g"));
      }
    }
    auto counter = std::make_shared<std::atomic<uint64_t>>(3);
    auto reply = std::make_shared<delivery::Completion>(1);
    if (row.peer) {
      auto d = peer_delivery("please review the patch", 3, counter, reply);
      ASSERT_EQ(inbox->try_send(d), dovek_async::TrySend::Sent);
    }
    if (row.cloud) {
      // As a run ends: its result, then its end.
      cloud_host->completed("origin", {.task_id = "task-9",
                                       .text = "the plan is ready",
                                       .kind = dovek_runtime::cloud_tasks::TaskKind::CloudTask,
                                       .summary = "cloud_task: remote result ready.",
                                       .account = "acct",
                                       .fence_token = 0});
      cloud_host->changed({.task_id = "task-9",
                           .account = "acct",
                           .status = std::nullopt,
                           .detail = std::nullopt,
                           .fence_token = 0,
                           .kind = dovek_runtime::cloud_tasks::TaskKind::CloudTask});
    }
    if (row.automation)
      automations->make_due({.job_id = "job-1", .automation_id = "auto-1", .prompt = "tidy the inbox"});
    if (row.goal) {
      auto answered = goal_request(runtime, s, h, [](auto& r) {
        r.set_set() = v1::GoalSet{.objective = "Ship the notes", .token_budget = std::nullopt};
      });
      // Answered at once with the goal as it will be once the turn has ended.
      ASSERT_TRUE(answered && answered->goal);
      EXPECT_EQ(answered->goal->objective, "Ship the notes");
      EXPECT_EQ(answered->goal->status, v1::GoalStatus::Active);
    }
    // Everything has arrived while the turn still runs.
    drain_until([&](const auto& fs) {
      bool changed = !row.cloud;
      for (const auto& f : fs) changed = changed || (f.notification() && f.notification()->cloud_task_changed());
      return changed && (!row.peer || waiting(s) == 1);
    });
    ASSERT_TRUE(s->turns().running());
    gate->release();
    drain_until([&](const auto& fs) { return ended(fs) == row.order.size(); });
    settle(*s);
    for (auto& f : viewer.take()) frames.push_back(std::move(f));
    EXPECT_EQ(causes(), row.order);
    EXPECT_FALSE(s->turns().running());
    if (row.cloud) {
      // The clients were told the run's summary line as it ended.
      bool told = false;
      for (const auto& f : frames) {
        const auto* c = f.notification() ? f.notification()->cloud_task_changed() : nullptr;
        told = told || (c && c->task_id == "task-9" && !c->status && c->notice == "cloud_task: remote result ready.");
      }
      EXPECT_TRUE(told);
    }

    // Each turn's request carried what its source handed in.
    auto requests = gateway.requests_to("/v1/chat/completions");
    ASSERT_GE(requests.size(), requests_before + row.order.size());
    for (size_t i = 1; i < row.order.size(); ++i) {
      const std::string& body = requests[requests_before + i].body;
      const std::string& kind = row.order[i];
      const char* marker = kind == "peer"         ? "please review the patch"
                           : kind == "cloud"      ? "the plan is ready"
                           : kind == "automation" ? "tidy the inbox"
                                                  : "Ship the notes";
      EXPECT_NE(body.find(marker), std::string::npos) << kind;
    }
    if (row.peer) {
      delivery::RootMessageTurnCompletion told;
      ASSERT_TRUE(reply->try_receive(told));
      const auto* answered = std::get_if<delivery::RootMessageTurnCompletion::Completed>(&told.value);
      ASSERT_TRUE(answered);
      EXPECT_EQ(answered->reply, "peer answer");
    }
    if (row.automation) {
      EXPECT_TRUE(dovek_testing::wait_until([&] { return !automations->finished().empty(); }));
      EXPECT_EQ(automations->finished(), (std::vector<std::pair<std::string, std::string>>{{"job-1", "success"}}));
    }
    if (row.goal) {
      auto settings = s->settings();
      ASSERT_TRUE(settings.goal);
      EXPECT_EQ(settings.goal->status, v1::GoalStatus::Complete);  // complete: no further goal turn
    }
    dovek_async::block_on(runtime.executor(), s->shut_down());
  }
}

// A delivery gets its turn or the interrupted answer: stale, refused at the start of its turn, or
// arriving after the session shut down.
TEST_F(OwnWorkTest, EachDeliveryGetsItsTurnOrIsGivenBack) {
  struct Row {
    const char* name;
    bool stale;
    bool can_run;
    bool shut_down_first;
    bool answered;
    bool queued_at_shut_down = false;
  };
  const Row rows[] = {
      {"served", false, true, false, true},
      {"registration moved on", true, true, false, false},
      {"turn cannot begin", false, false, false, false},
      {"after shut-down", false, true, true, false},
      {"queued behind a turn when the session shuts down", false, true, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    frames.clear();
    if (row.answered) gateway.push_chat(answer("done"));
    auto s = session();
    auto inbox = std::make_shared<delivery::Deliveries>(16);
    if (row.queued_at_shut_down) start_held_turn(s, host());
    LiveSession::start_own_work(
        s, OwnWorkSources{.peer_inbox = inbox, .automations = {}, .cloud_tasks = {}, .gate = {}}, host(row.can_run));
    if (row.shut_down_first) dovek_async::block_on(runtime.executor(), s->shut_down());
    auto counter = std::make_shared<std::atomic<uint64_t>>(7);
    auto reply = std::make_shared<delivery::Completion>(1);
    auto d = peer_delivery("hello there", row.stale ? 6 : 7, counter, reply);
    ASSERT_EQ(inbox->try_send(d), dovek_async::TrySend::Sent);
    if (row.queued_at_shut_down) {
      drain_until([&](const auto&) { return waiting(s) == 1; });
      dovek_async::block_on(runtime.executor(), s->shut_down());
      gate->release();
    }
    const auto told = told_through(reply);
    ASSERT_TRUE(told);
    EXPECT_EQ(std::holds_alternative<delivery::RootMessageTurnCompletion::Completed>(told->value), row.answered);
    EXPECT_EQ(std::holds_alternative<delivery::RootMessageTurnCompletion::Returned>(told->value), !row.answered);
    if (row.answered) {
      drain_until([](const auto& fs) { return ended(fs) == 1; });
      ASSERT_EQ(causes(), std::vector<std::string>{"peer"});
      for (const auto& f : frames)
        if (f.notification() && f.notification()->turn_started()) {
          const auto& peer = *f.notification()->turn_started()->peer_message();
          EXPECT_EQ(peer.sender_session_id, "peer-session");
          EXPECT_EQ(peer.body, "hello there");
          EXPECT_EQ(peer.kind, v1::PeerMessageKind::Request);
        }
    } else {
      settle(*s);
      EXPECT_FALSE(s->turns().running());
      for (const auto& f : frames)
        EXPECT_FALSE(f.notification() && f.notification()->turn_started() &&
                     f.notification()->turn_started()->peer_message());
    }
    inbox->finish();
    if (!row.shut_down_first && !row.queued_at_shut_down) dovek_async::block_on(runtime.executor(), s->shut_down());
  }
}

// While a stop or a retirement holds the hub's gate a delivery waits; it is served once the
// session resumes its work.
TEST_F(OwnWorkTest, ADeliveryWaitsWhileTheStoppingGateIsHeld) {
  gateway.push_chat(answer("later"));
  auto s = session();
  auto inbox = std::make_shared<delivery::Deliveries>(16);
  auto closed = std::make_shared<std::atomic<bool>>(true);
  start_behind_the_gate(s, inbox, closed);
  ASSERT_NO_FATAL_FAILURE(deliver_and_wait(s, *inbox, "when you can"));
  EXPECT_FALSE(s->turns().running());
  closed->store(false);
  next::resume_work(s);
  drain_until([](const auto& fs) { return ended(fs) == 1; });
  EXPECT_EQ(causes(), std::vector<std::string>{"peer"});
  EXPECT_EQ(waiting(s), 0u);
  inbox->finish();
  dovek_async::block_on(runtime.executor(), s->shut_down());
}

// Goal changes asked for during a turn wait for its end, the later one in place of the earlier;
// a session that has stopped takes none.
TEST_F(OwnWorkTest, TheLastGoalChangeAskedForDuringATurnApplies) {
  auto s = session();
  const TurnHost h = host();
  start_held_turn(s, h);
  gateway.push_chat(goal_done());
  gateway.push_chat(answer("g"));
  for (const char* objective : {"first objective", "second objective"}) {
    auto answered = goal_request(runtime, s, h, [&](auto& r) { r.set_set().objective = objective; });
    ASSERT_TRUE(answered && answered->goal);
    EXPECT_EQ(answered->goal->objective, objective);
  }
  EXPECT_TRUE(dovek_async::spawn(runtime.executor(), s->own().next.has_goal_change()).wait());
  gate->release();
  drain_until([](const auto& fs) { return ended(fs) == 2; });
  settle(*s);
  EXPECT_EQ(causes(), (std::vector<std::string>{"user", "goal"}));
  auto requests = gateway.requests_to("/v1/chat/completions");
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("second objective"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("first objective"), std::string::npos);

  dovek_async::block_on(runtime.executor(), s->shut_down());
  auto stopped = goal_request(runtime, s, h, [](auto& r) { r.set_pause(); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, v1::ErrorCode::Conflict);
  EXPECT_EQ(stopped.error().message, "This session has stopped");
}

// Only a client's own message leads to a suggestion: the goal turn the server begins after it is
// offered none, though the host it runs with would allow one.
TEST_F(OwnWorkTest, ATurnTheServerBeginsIsOfferedNoSuggestion) {
  auto s = session();
  TurnHost h = host();
  h.suggestion = true;
  LiveSession::start_own_work(s, OwnWorkSources{}, h);
  start_held_turn(s, h);
  gate->release();
  drain_until([](const auto& fs) { return ended(fs) == 1; });
  settle(*s);
  auto take = [&](std::string id) { return dovek_async::spawn(runtime.executor(), s->suggestion().take(id)).wait(); };
  EXPECT_TRUE(take("5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a")) << "the client's turn may get one";

  gateway.push_chat(goal_done());
  gateway.push_chat(answer("g"));
  ASSERT_TRUE(goal_request(runtime, s, h, [](auto& r) { r.set_set().objective = "Keep going"; }));
  drain_until([](const auto& fs) { return ended(fs) == 2; });
  settle(*s);
  EXPECT_EQ(causes(), (std::vector<std::string>{"user", "goal"}));
  std::string goal_turn;
  for (const auto& f : frames)
    if (f.notification() && f.notification()->turn_started()) goal_turn = f.notification()->turn_started()->turn_id;
  EXPECT_FALSE(take(goal_turn));
  dovek_async::block_on(runtime.executor(), s->shut_down());
}

// A goal turn that fails blocks the goal and one that is interrupted pauses it; either way no
// further goal turn follows.
TEST_F(OwnWorkTest, AGoalTurnThatFailsOrIsInterruptedEndsTheChain) {
  struct Row {
    const char* name;
    bool interrupt;
    int32_t status;
    const char* end;
  };
  const Row rows[] = {
      {"failed", false, 3, "failed"},
      {"interrupted", true, 2, "cancelled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    frames.clear();
    gate = std::make_shared<Gate>();
    if (row.interrupt) {
      auto held = answer("partial");
      held.response.on_chunk_write = [g = gate](size_t i) {
        if (i == 1) g->wait();
      };
      gateway.push_chat(std::move(held));
    } else {
      gateway.push_chat(GatewayReply::error(400, R"({"error":{"message":"bad request"}})"));
    }
    auto s = session();
    const TurnHost h = host();
    LiveSession::start_own_work(s, OwnWorkSources{}, h);
    auto set = goal_request(runtime, s, h, [](auto& r) { r.set_set().objective = "Keep going"; });
    ASSERT_TRUE(set);
    if (row.interrupt) {
      drain_until([](const auto& fs) {
        for (const auto& f : fs)
          if (f.notification() && f.notification()->turn_event_notification()) return true;
        return false;
      });
      EXPECT_TRUE(s->turns().interrupt(std::nullopt));
      gate->release();
    }
    drain_until([](const auto& fs) { return ended(fs) == 1; });
    settle(*s);
    EXPECT_EQ(causes(), std::vector<std::string>{"goal"});
    std::string end;
    for (const auto& f : frames) {
      if (!f.notification()) continue;
      if (f.notification()->turn_failed()) end = "failed";
      if (const auto* c = f.notification()->turn_completed()) end = c->cancelled ? "cancelled" : "completed";
    }
    EXPECT_EQ(end, row.end);
    auto settings = s->settings();
    ASSERT_TRUE(settings.goal);
    EXPECT_EQ(settings.goal->status, v1::GoalStatus{row.status});
    EXPECT_FALSE(s->turns().running());
    dovek_async::block_on(runtime.executor(), s->shut_down());
  }
}

// What a session is still doing: nothing when idle; its scheduled automations and cloud results
// waiting for their turn; nothing of its own once shut down.
TEST_F(OwnWorkTest, WorkingStateNamesWhatKeepsTheSession) {
  auto idle = session();
  auto none = [&](const LiveSession& s) {
    std::optional<v1::WorkingSession> out;
    dovek_async::block_on(runtime.executor(), [](const LiveSession& s, auto* out) -> dovek_async::Async<void> {
      auto op = next::next_work(s, {});
      *out = co_await std::move(op);
    }(s, &out));
    return out;
  };
  EXPECT_FALSE(none(*idle));

  auto s = session();
  auto events = std::make_shared<cloud_tasks::StatusQueue>(s->loop().executor_or(runtime.executor()), 16);
  auto cloud_host = std::make_shared<cloud_tasks::ServerHost>("origin", nullptr, events, s->loop());
  // Gate closed: the result waits.
  LiveSession::start_own_work(
      s,
      OwnWorkSources{.peer_inbox = {},
                     .automations = std::make_shared<FakeAutomations>(),
                     .cloud_tasks =
                         cloud_tasks::SessionCloudTasks{
                             .runtime = std::make_shared<IdleCloudRuntime>(), .host = cloud_host, .events = events},
                     .gate = [] { return std::optional<dovek_async::Admission::Ticket>(); }},
      host());
  cloud_host->completed("origin", {.task_id = "t",
                                   .text = "r",
                                   .kind = dovek_runtime::cloud_tasks::TaskKind::Megaplan,
                                   .summary = "",
                                   .account = "acct",
                                   .fence_token = 0});
  // A result for another session is not kept here.
  cloud_host->completed("elsewhere", {.task_id = "u",
                                      .text = "r",
                                      .kind = dovek_runtime::cloud_tasks::TaskKind::Megaplan,
                                      .summary = "",
                                      .account = "acct",
                                      .fence_token = 0});
  auto working = none(*s);
  ASSERT_TRUE(working);
  EXPECT_EQ(working->thread_id, "thread-1");
  EXPECT_EQ(working->kinds, (std::vector<v1::WorkKind>{v1::WorkKind::Automation, v1::WorkKind::CloudTasks}));
  dovek_async::block_on(runtime.executor(), s->shut_down());
  // The waiting result went with the shut-down; the store still has its schedule.
  working = none(*s);
  ASSERT_TRUE(working);
  EXPECT_EQ(working->kinds, (std::vector<v1::WorkKind>{v1::WorkKind::Automation}));
}

// A working session in a folder whose name is not UTF-8 is reported with the folder as text, its
// bytes replaced, as every reply tells a folder.
TEST_F(OwnWorkTest, AWorkingSessionsFolderIsToldAsText) {
  auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "tok").value();
  const std::filesystem::path odd = home() / "caf\xe9";
  auto s = std::make_shared<const LiveSession>(
      std::move(chat), Identity{.thread_id = "thread-1", .session_id = "thread-1", .account_id = kAccount, .cwd = odd},
      /*side=*/false, /*unattended=*/false, std::set<std::string>{}, backend::SessionLoop(runtime.loop()));
  auto settings = s->settings();
  settings.goal = v1::Goal{};
  settings.goal->objective = "Keep going";
  settings.goal->status = v1::GoalStatus::Active;
  s->publish_settings(std::move(settings));
  std::optional<v1::WorkingSession> working;
  dovek_async::block_on(runtime.executor(),
                        [](std::shared_ptr<const LiveSession> s, auto* out) -> dovek_async::Async<void> {
                          auto settling = s->published_settings();
                          (void)co_await std::move(settling);
                          auto op = next::next_work(*s, {});
                          *out = co_await std::move(op);
                        }(s, &working));
  ASSERT_TRUE(working);
  EXPECT_EQ(working->kinds, (std::vector<v1::WorkKind>{v1::WorkKind::Goal}));
  EXPECT_EQ(working->cwd, dovek_text::lossy_utf8(odd.native()));
  EXPECT_TRUE(dovek_text::is_valid_utf8(working->cwd));
  dovek_async::block_on(runtime.executor(), s->shut_down());
}

// A client that attaches while tasks run is told of each, and only that client.
TEST_F(OwnWorkTest, ALateViewerIsToldOfTheRunningCloudTasks) {
  auto s = session();
  auto cloud = std::make_shared<IdleCloudRuntime>();
  cloud->running = {{.task_id = "a",
                     .account = "x",
                     .status = "planning",
                     .detail = {},
                     .fence_token = 0,
                     .kind = dovek_runtime::cloud_tasks::TaskKind::Megaplan},
                    {.task_id = "b",
                     .account = "y",
                     .status = "reviewing",
                     .detail = "half way",
                     .fence_token = 0,
                     .kind = dovek_runtime::cloud_tasks::TaskKind::Megareview}};
  auto events = std::make_shared<cloud_tasks::StatusQueue>(runtime.executor(), 16);
  start_cloud_tasks(s, cloud, events);
  (void)viewer.take();
  server_testing::TestClient late(runtime.executor());
  ASSERT_TRUE(server_testing::subscribe_on_loop(runtime.executor(), *s, 2, late.outbound(),
                                                subscribers::Watcher{.name = "late"}));
  std::vector<std::string> seen;
  for (const auto& f : late.take())
    if (f.notification() && f.notification()->cloud_task_changed()) {
      const auto& c = *f.notification()->cloud_task_changed();
      seen.push_back(c.thread_id + " " + c.task_id + " " + std::to_string(v1::number(c.kind)) + " " +
                     c.status.value_or("-") + " " + c.notice.value_or("-"));
    }
  EXPECT_EQ(seen, (std::vector<std::string>{"thread-1 a 1 planning -", "thread-1 b 3 reviewing half way"}));
  for (const auto& f : viewer.take()) EXPECT_FALSE(f.notification() && f.notification()->cloud_task_changed());
  dovek_async::block_on(runtime.executor(), s->shut_down());
}

// A session that is let go after its shut-down leaves no task behind: its cloud-task event task
// ends with the host that reports to it, and the queue between them goes too. The daemon loads
// and drops one such session for every client that opens a thread and leaves.
TEST_F(OwnWorkTest, ADroppedSessionsCloudTaskEventTaskEnds) {
  auto s = session();
  auto events = std::make_shared<cloud_tasks::StatusQueue>(runtime.executor(), 16);
  const std::weak_ptr<cloud_tasks::StatusQueue> queue = events;
  start_cloud_tasks(s, std::make_shared<IdleCloudRuntime>(), events);
  events.reset();
  dovek_async::block_on(runtime.executor(), s->shut_down());
  const std::weak_ptr<const LiveSession> gone = s;
  s.reset();
  ASSERT_TRUE(gone.expired());
  EXPECT_TRUE(dovek_testing::wait_until([&] { return queue.expired(); }));
}

// A turn that is not the model's reply (a user's shell command) holds back a delivery like any
// turn, and the delivery gets its own turn once it ends.
TEST_F(OwnWorkTest, WorkDueDuringAShellTurnStartsAfterIt) {
  auto s = session();
  auto inbox = std::make_shared<delivery::Deliveries>(16);
  LiveSession::start_own_work(s, OwnWorkSources{.peer_inbox = inbox, .automations = {}, .cloud_tasks = {}, .gate = {}},
                              host());
  auto pool = runtime.blocking_executor();
  WorkTurn shell{.turn_id = "6e5d4c3b-2a1f-4e0d-9c8b-7a6f5e4d3c2b",
                 .started = {},
                 .work = [g = gate, pool](WorkContext&) -> dovek_async::Async<void> {
                   return [](std::shared_ptr<Gate> g, auto pool) -> dovek_async::Async<void> {
                     auto waiting = dovek_async::run_blocking(pool, [g] { g->wait(); });
                     co_await std::move(waiting);
                   }(g, pool);
                 },
                 .running_text = kTurnRunning,
                 .check = nullptr};
  auto begun = dovek_async::spawn(runtime.executor(), begin_work_turn(s, host(), std::move(shell))).wait();
  ASSERT_TRUE(begun) << begun.error().message;

  gateway.push_chat(answer("peer answer"));
  auto counter = std::make_shared<std::atomic<uint64_t>>(7);
  auto reply = std::make_shared<delivery::Completion>(1);
  auto d = peer_delivery("hello there", 7, counter, reply);
  ASSERT_EQ(inbox->try_send(d), dovek_async::TrySend::Sent);
  drain_until([&](const auto&) { return waiting(s) == 1; });
  gate->release();
  drain_until([](const auto& fs) { return ended(fs) == 2; });
  EXPECT_EQ(causes(), (std::vector<std::string>{"other", "peer"}));
  const auto told = told_through(reply);
  ASSERT_TRUE(told);
  EXPECT_TRUE(std::holds_alternative<delivery::RootMessageTurnCompletion::Completed>(told->value));
  inbox->finish();
  dovek_async::block_on(runtime.executor(), s->shut_down());
}

// A settings change ends by looking for the session's own work: a delivery that waited for the
// stopping gate starts as soon as a change has been applied.
TEST_F(OwnWorkTest, ASettingsChangeStartsTheWorkThatWaited) {
  gateway.push_chat(answer("after the change"));
  auto s = session();
  auto inbox = std::make_shared<delivery::Deliveries>(16);
  auto closed = std::make_shared<std::atomic<bool>>(true);
  start_behind_the_gate(s, inbox, closed);
  ASSERT_NO_FATAL_FAILURE(deliver_and_wait(s, *inbox, "after settings"));
  closed->store(false);
  v1::ThreadSettingsUpdateRequest change{.thread_id = "thread-1"};
  change.mode = v1::SessionMode::Plan;
  auto changed = dovek_async::spawn(runtime.executor(), settings::change_settings(s, change)).wait();
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->mode, v1::SessionMode::Plan);
  drain_until([](const auto& fs) { return ended(fs) == 1; });
  EXPECT_EQ(causes(), std::vector<std::string>{"peer"});
  EXPECT_EQ(waiting(s), 0u);
  // The delivery's turn carried its message.
  auto requests = gateway.requests_to("/v1/chat/completions");
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().body.find("after settings"), std::string::npos);
  inbox->finish();
  dovek_async::block_on(runtime.executor(), s->shut_down());
}

// A run claimed while the session shuts down starts no turn and is recorded as cancelled; the
// shut-down ends the automation timer, so nothing is claimed after it.
TEST_F(OwnWorkTest, AShutDownEndsTheAutomationTimerAndStartsNoRun) {
  auto s = session();
  auto automations = std::make_shared<FakeAutomations>();
  automations->hold_claims();
  automations->make_due({.job_id = "job-1", .automation_id = "auto-1", .prompt = "tidy the inbox"});
  LiveSession::start_own_work(
      s, OwnWorkSources{.peer_inbox = {}, .automations = automations, .cloud_tasks = {}, .gate = {}}, host());
  ASSERT_TRUE(dovek_testing::wait_until([&] { return automations->claims() == 1; }));
  auto stopping = dovek_async::spawn(runtime.executor(), s->shut_down());
  ASSERT_TRUE(dovek_testing::wait_until([&] { return s->closed(); }));
  automations->release_claims();
  stopping.wait();
  EXPECT_EQ(automations->finished(),
            (std::vector<std::pair<std::string, std::string>>{{"job-1", "cancelled by user"}}));
  for (auto& f : viewer.take()) EXPECT_FALSE(f.notification() && f.notification()->turn_started());
  // A tick later the timer would have claimed this one.
  automations->make_due({.job_id = "job-2", .automation_id = "auto-2", .prompt = "tidy again"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(automations->claims(), 1u);
}

// A cloud runtime whose stop is noted in `events`, and waited for by `stopped_before`.
class NotedCloudRuntime final : public dovek_runtime::cloud_tasks::CloudTasks {
 public:
  explicit NotedCloudRuntime(std::shared_ptr<std::vector<std::string>> events, std::shared_ptr<std::mutex> mu)
      : events_(std::move(events)), mu_(std::move(mu)) {}
  std::vector<dovek_runtime::cloud_tasks::CloudTaskChange> statuses() const override { return {}; }
  bool busy() const override { return false; }
  void stop() override {
    std::lock_guard lock(*mu_);
    events_->push_back("cloud tasks stopped");
    stopped_ = true;
    cv_.notify_all();
  }
  // Whether the stop came within `limit`.
  bool stopped_within(std::chrono::seconds limit) {
    std::unique_lock lock(*mu_);
    return cv_.wait_for(lock, limit, [this] { return stopped_; });
  }

 private:
  std::shared_ptr<std::vector<std::string>> events_;
  std::shared_ptr<std::mutex> mu_;
  std::condition_variable_any cv_;
  bool stopped_ = false;
};

// A shut-down stops what the session runs besides its turn before it waits for the turn: a turn
// that ends only once the cloud tasks have stopped ends, and after them.
TEST_F(OwnWorkTest, AShutDownStopsTheSessionsWorkBeforeItWaitsForTheTurn) {
  auto s = session();
  auto events = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto cloud = std::make_shared<NotedCloudRuntime>(events, mu);
  auto queue = std::make_shared<cloud_tasks::StatusQueue>(runtime.executor(), 16);
  start_cloud_tasks(s, cloud, queue);
  auto pool = runtime.blocking_executor();
  // Bounded, so that a shut-down in the wrong order ends the test rather than hanging it.
  WorkTurn waiting{.turn_id = "9b8a7f6e-5d4c-4b3a-8f9e-0d9c8b7a6f5e",
                   .started = {},
                   .work = [cloud, events, mu, pool](WorkContext&) -> dovek_async::Async<void> {
                     return [](auto cloud, auto events, auto mu, auto pool) -> dovek_async::Async<void> {
                       auto waiting = dovek_async::run_blocking(pool, [cloud, events, mu] {
                         (void)cloud->stopped_within(std::chrono::seconds(20));
                         std::lock_guard lock(*mu);
                         events->push_back("turn ended");
                       });
                       co_await std::move(waiting);
                     }(cloud, events, mu, pool);
                   },
                   .running_text = kTurnRunning,
                   .check = nullptr};
  auto begun = dovek_async::spawn(runtime.executor(), begin_work_turn(s, host(), std::move(waiting))).wait();
  ASSERT_TRUE(begun) << begun.error().message;
  dovek_async::block_on(runtime.executor(), s->shut_down());
  std::lock_guard lock(*mu);
  EXPECT_EQ(*events, (std::vector<std::string>{"cloud tasks stopped", "turn ended"}));
}

// The session a clear opens takes over the old one's automations; a store that refuses the move
// leaves each session its own.
TEST(SessionAutomationsTest, AClearedSessionsAutomationsCarryOver) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "moved");
    auto old_store = std::make_shared<FakeAutomations>();
    auto new_store = std::make_shared<FakeAutomations>();
    old_store->make_due({.job_id = "job-1", .automation_id = "auto-1", .prompt = "tidy"});
    new_store->refuse_adopt = refused;
    const automations::SessionAutomations old_host(old_store), new_host(new_store);
    new_host.adopt(old_host);
    auto now = dovek_runtime::automations::Automations::Clock::now();
    auto in_new = new_store->claim(now);
    auto in_old = old_store->claim(now);
    ASSERT_TRUE(in_new && in_old);
    EXPECT_EQ(in_new->has_value(), !refused);
    EXPECT_EQ(in_old->has_value(), refused);
  }
}

// The timer claims every second: a store that cannot be read is reported once, not at each tick.
TEST(SessionAutomationsTest, AStoreThatCannotBeReadIsReportedOnce) {
  dovek_async::Runtime runtime{1, 1};
  auto store = std::make_shared<FakeAutomations>();
  store->unreadable = "automations.toml: permission denied";
  const automations::SessionAutomations host(store);
  const dovek_log::Capture capture;
  for (int tick = 0; tick < 3; ++tick) {
    auto claimed = dovek_async::spawn(runtime.executor(), host.claim(runtime)).wait();
    EXPECT_FALSE(claimed.has_value());
  }
  EXPECT_EQ(store->claims(), 3u);
  std::vector<dovek_log::Event> warnings;
  for (const auto& e : capture.events())
    if (e.message == "automations could not be read") warnings.push_back(e);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, dovek_log::Level::Warn);
  EXPECT_EQ(warnings[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"error", "automations.toml: permission denied"}}));
}

// A user's shell command starts at once; any other work item first waits for the session's MCP
// tools to settle, or for an interrupt, and then still runs to report its own end.
TEST_F(OwnWorkTest, OnlyAShellCommandSkipsTheWaitForTools) {
  for (bool shell : {true, false}) {
    SCOPED_TRACE(shell ? "shell command" : "login fill");
    frames.clear();
    auto s = session();
    TurnHost h = host();
    // Tools that never settle while the test runs.
    h.mcp_current = []() -> dovek_async::Async<void> { return dovek_async::sleep_for(std::chrono::hours(1)); };
    auto ran = std::make_shared<std::atomic<bool>>(false);
    WorkTurn item{.turn_id = shell ? "7f6e5d4c-3b2a-4f1e-8d9c-8b7a6f5e4d3c" : "8a7f6e5d-4c3b-4a2f-9e8d-9c8b7a6f5e4d",
                  .started = {},
                  .work = [ran](WorkContext&) -> dovek_async::Async<void> {
                    return [](std::shared_ptr<std::atomic<bool>> ran) -> dovek_async::Async<void> {
                      ran->store(true);
                      co_return;
                    }(ran);
                  },
                  .running_text = kTurnRunning,
                  .check = nullptr};
    if (shell) item.started.set_user_shell_command().command = "true";
    auto begun = dovek_async::spawn(runtime.executor(), begin_work_turn(s, h, std::move(item))).wait();
    ASSERT_TRUE(begun) << begun.error().message;
    if (!shell) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(ran->load());
      EXPECT_TRUE(s->turns().interrupt(std::nullopt));
    }
    drain_until([](const auto& fs) { return ended(fs) == 1; });
    EXPECT_TRUE(ran->load());
    for (const auto& f : frames) {
      if (f.notification() && f.notification()->turn_completed()) {
        EXPECT_EQ(f.notification()->turn_completed()->cancelled, !shell);
      }
    }
    dovek_async::block_on(runtime.executor(), s->shut_down());
  }
}

}  // namespace
}  // namespace dovek_app_server::live
