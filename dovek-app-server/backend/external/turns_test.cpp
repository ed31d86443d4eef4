/*
 * Drives an external session over a fake agent and checks what a client gets back when it starts,
 * steers or interrupts a turn or changes the settings. Each test calls open() first, which builds
 * the session and subscribes a client; the helpers then block until the session has answered and
 * turn the answer into a string to compare. The test plays the agent's part by pushing events,
 * which the session takes up later, so a check that depends on one waits with wait_until. Effects
 * are read in three places: the fake agent's records, the client's notifications and the
 * transcript file.
 */
#include "dovek-app-server/backend/external/turns.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/backend/external/agent_testing.h"
#include "dovek-app-server/backend/external/session.h"
#include "dovek-app-server/backend/external/settings.h"
#include "dovek-app-server/live/prepare.h"
#include "dovek-app-server/prompts_testing.h"
#include "dovek-app-server/subscribe_testing.h"
#include "formats/json_doc.h"
#include "fs/file.h"
#include "session-store/image.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::backend::external {

namespace {

namespace v1 = dovek_protocol::v1;
namespace ev = dovek_harness::event;
using dovek_app_server::backend::external::ExternalAgent;
using dovek_app_server::backend::external::ExternalSession;
using dovek_app_server::backend::external::PermissionMode;
using dovek_app_server::backend::external::agent_testing::FakeAgent;
using dovek_app_server::server_testing::TestClient;
using dovek_app_server::subscribers::Watcher;
using dovek_session_store::writer::SessionWriter;
namespace ext = dovek_app_server::backend::external;

using dovek_app_server::backend::external::agent_testing::kA;
using dovek_app_server::backend::external::agent_testing::kB;
using dovek_app_server::backend::external::agent_testing::kC;
using dovek_app_server::backend::external::agent_testing::NoImports;

class ExternalTurnsTest : public dovek_testing::TempHomeTest {
 protected:
  // The fake agent begins on "model-a", which the tests of model changes count on. It is kept in a
  // member beside the session so that a test can push events into it and read what it was given.
  void open(ExternalAgent kind, PermissionMode mode = PermissionMode::Ask) {
    agent = std::make_shared<FakeAgent>(kind, "model-a", mode);
    session = dovek_app_server::backend::external::agent_testing::session_over(agent, state_root(), home(),
                                                                               rt.executor(), rt.blocking_executor(),
                                                                               /*materialized=*/true);
    ASSERT_TRUE(session);
    // The notifications read later through client.take() arrive by this subscription. The watcher
    // can answer user input, which the test with an agent's question needs to be told of it.
    ASSERT_TRUE(dovek_app_server::server_testing::subscribe_on_loop(
        rt.executor(), *session, 1, client.outbound(),
        Watcher{.name = "CLI", .answers_user_input = true, .native = true}));
  }
  v1::TurnInput input(std::string id, std::string text = "Go") { return v1::TurnInput{.id = id, .text = text}; }
  // Gives the turn id, or the message after "error: ", so that one string comparison covers both
  // outcomes. The input's id comes back as the turn id: start(kA) gives kA.
  std::string start(std::string id, std::optional<std::string> model = std::nullopt) {
    auto r = dovek_testing::block_on_value(
        rt.executor(),
        ext::start_turn(session, claims,
                        v1::TurnStartRequest{.thread_id = session->thread_id(), .input = input(id), .model = model},
                        /*interactive=*/true));
    return r ? *r : "error: " + r.error().message;
  }
  // An empty result means accepted. The text is "more " plus the id, so that each message can be
  // looked for in the transcript by itself. Without a turn id the request names no turn and is
  // meant for the running one.
  std::string steer(std::string id, bool queue, std::optional<std::string> turn = std::nullopt) {
    auto r =
        dovek_testing::block_on_value(rt.executor(), ext::steer(session, claims,
                                                                v1::TurnSteerRequest{.thread_id = session->thread_id(),
                                                                                     .turn_id = turn,
                                                                                     .input = input(id, "more " + id),
                                                                                     .queue_next_turn = queue},
                                                                /*interactive=*/true));
    return r ? "" : r.error().message;
  }
  // An empty result means accepted. The thread id is filled in only when the request has none, so
  // a test can still name another thread.
  std::string settings(v1::ThreadSettingsUpdateRequest request) {
    request.thread_id = request.thread_id.empty() ? session->thread_id() : request.thread_id;
    auto r = dovek_testing::block_on_value(rt.executor(), ext::permissions::update_native_settings(session, request));
    return r ? "" : r.error().message;
  }
  // The path is asked for on the session's loop, where the writer's state lives. A file that
  // cannot be read gives an empty string, so a check that some text is absent does not prove that
  // the file exists.
  std::string transcript() {
    auto path = dovek_testing::block_on_value(
        rt.executor(), session->with_state([](const ext::ExternalState& s) { return s.writer.path(); }));
    return dovek_fs::file::read_regular_file(path, {}).value_or("");
  }
  v1::ThreadSettings settings_now() {
    return dovek_testing::block_on_value(rt.executor(), session->current_settings());
  }
  void close() { dovek_async::block_on(rt.executor(), session->close()); }

  // Declared first and so destroyed last: the client and the session are built on its executors.
  // The blocking pool has a single thread, which the preparation tests occupy to hold a
  // preparation back.
  dovek_async::Runtime rt{2, 1};
  TestClient client{rt.executor()};
  NoImports claims;
  std::shared_ptr<FakeAgent> agent;
  std::shared_ptr<const ExternalSession> session;
};

TEST_F(ExternalTurnsTest, StartChecksComeInTheirOrder) {
  open(ExternalAgent::Codex);
  // The session runs "model-a", so a start naming another model is refused. The refusal leaves the
  // id unused, as the next line starts a turn with the same kA.
  EXPECT_EQ(start(kA, "model-b"), "error: Change the native session model before sending");
  EXPECT_EQ(start(kA), kA);
  EXPECT_EQ(start(kB), "error: a turn is already running");
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  // The event is handled on the session's loop after push returns. Without the wait the next start
  // could still meet the running turn and give that error instead of the one about the id.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->turn_running(); }));
  EXPECT_EQ(start(kA), "error: input id has already been used");
  session->mark_disconnected();
  // kB was only ever refused, so its id is still unused and no turn is running: the lost
  // connection is the one reason left for an error.
  EXPECT_EQ(start(kB), "error: External agent exited; resume the saved session to reconnect");
  close();
}

TEST_F(ExternalTurnsTest, SteeredInputIsWrittenOnlyOnceTheAgentTakesItAndQueuedInputStartsNext) {
  open(ExternalAgent::Claude);
  // No turn runs yet, so there is nothing to steer.
  EXPECT_EQ(steer(kB, false), "That turn has ended");
  ASSERT_EQ(start(kA), kA);
  // The running turn has the id kA; a steer that names kC is taken as meant for a turn that is
  // over, not passed on to the running one.
  EXPECT_EQ(steer(kB, false, std::string(kC)), "That turn has ended");
  // The input that started the turn counts as used too, so its id cannot come back as a steer.
  EXPECT_EQ(steer(kA, false), "input id has already been used");
  EXPECT_EQ(steer(kB, false), "");
  EXPECT_EQ(steer(kC, true), "");
  // Only kB has reached the agent; kC was queued and stays with the session. The steer carries the
  // agent's own name for the turn, "native-1", not the client's id kA.
  agent->read([](const FakeAgent& a) {
    EXPECT_EQ(a.steers.size(), 1u);
    EXPECT_EQ(a.steers[0].native_turn, "native-1");
    return 0;
  });
  // Accepted is not yet taken: until the agent reports the input as started, the steered text must
  // not be in the transcript.
  EXPECT_EQ(transcript().find("more " + std::string(kB)), std::string::npos);
  // The confirmation goes in before the end of the turn, so kB is recorded as part of the turn it
  // was steered into.
  agent->push(ev::InputStarted{"native-1", kB});
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  // The queued message starts as the next turn.
  ASSERT_TRUE(
      dovek_testing::wait_until([&] { return agent->read([](const FakeAgent& a) { return a.inputs.size() == 2; }); }));
  const auto text = transcript();
  EXPECT_NE(text.find("more " + std::string(kB)), std::string::npos);
  EXPECT_NE(text.find("more " + std::string(kC)), std::string::npos);
  // Both flags are overwritten by each matching notification, so the last one of its kind decides.
  bool steered = false, retained = false;
  for (const auto& f : client.take()) {
    if (const auto* n = f.notification(); n && n->turn_steered()) steered = n->turn_steered()->input_id == kB;
    if (const auto* n = f.notification(); n && n->steer_finished()) retained = n->steer_finished()->retained;
  }
  EXPECT_TRUE(steered);
  EXPECT_TRUE(retained);
  close();
}

// A running turn takes at most sixteen inputs queued for the next turn and 128 steers the agent
// has not yet confirmed, and no steer while a question of the agent waits for its answer.
TEST_F(ExternalTurnsTest, TheQueueAndTheSteersHaveTheirLimits) {
  open(ExternalAgent::Codex);
  // Pads the number to twelve digits, so 17 ends in 000000000017 and the id has the length of a
  // UUID. The ranges used below do not overlap, so a refusal comes from a limit and not from a
  // used id.
  auto id = [](int i) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return std::string(text);
  };
  auto queued = [&] {
    return dovek_testing::block_on_value(
        rt.executor(), session->with_state([](const ext::ExternalState& s) { return s.queued.size(); }));
  };
  ASSERT_EQ(start(kA), kA);
  for (int i = 1; i <= 16; ++i) ASSERT_EQ(steer(id(i), true), "") << i;
  EXPECT_EQ(steer(id(17), true), "The next-turn queue is full");
  // The numbers 100 to 227 make 128 steers, none of them confirmed by the agent, and 228 is the
  // one too many. The full queue does not stop them: the two limits are counted apart.
  for (int i = 100; i < 228; ++i) ASSERT_EQ(steer(id(i), false), "") << i;
  EXPECT_EQ(steer(id(228), false), "The agent cannot accept another message yet");

  // The turn completes: the first queued input starts as the next turn and fifteen wait.
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  // The second input handed to the agent is the queued one. Waiting for it also makes sure that it
  // has left the queue before the queue is counted.
  ASSERT_TRUE(
      dovek_testing::wait_until([&] { return agent->read([](const FakeAgent& a) { return a.inputs.size() == 2; }); }));
  EXPECT_EQ(queued(), 15u);

  (void)client.take();
  // The question belongs to "native-2", the turn that the first queued input started.
  agent->push(
      ev::Question{"native-2", dovek_formats::json::Value("q1"),
                   *dovek_formats::json::parse(R"([{"id":"a","header":"A","question":"Go on?","options":[]}])")});
  // The session must have taken up the question before the steer below, or the steer could slip in
  // ahead of it. The client's notification shows that it has.
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    for (const auto& f : client.take())
      if (const auto* n = f.notification(); n && n->user_input_requested()) return true;
    return false;
  }));
  EXPECT_EQ(steer(id(229), false), "The agent cannot accept another message yet");
  // Queueing does not wait for the answer.
  EXPECT_EQ(steer(id(230), true), "");
  // Fifteen were left after one had started, and input 230 brings the queue back to its limit of
  // sixteen.
  EXPECT_EQ(queued(), 16u);
  close();
}

TEST_F(ExternalTurnsTest, AnInterruptReleasesTheQueueInOrder) {
  // FullAccess is given because the default Ask is a mode this kind of agent cannot enforce.
  open(ExternalAgent::Pi, PermissionMode::FullAccess);
  ASSERT_EQ(start(kA), kA);
  EXPECT_EQ(steer(kB, true), "");
  EXPECT_EQ(steer(kC, true), "");
  (void)client.take();
  // No turn id is given, so the interrupt goes to whatever turn is running.
  EXPECT_TRUE(dovek_testing::block_on_value(
      rt.executor(), ext::interrupt_turn(session, v1::TurnInterruptRequest{.thread_id = session->thread_id()})));
  // A thread id that is not the session's gives false, and the agent hears nothing: its record
  // below holds one interrupt.
  EXPECT_FALSE(dovek_testing::block_on_value(
      rt.executor(), ext::interrupt_turn(session, v1::TurnInterruptRequest{.thread_id = "other"})));
  // The interrupt only asks; the turn is over when the agent says so. Even with the outcome
  // Completed the queued inputs are given back rather than started, because the turn had been
  // interrupted.
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  std::vector<std::string> released;
  // The two notices may arrive in different polls, so the ids are gathered across them in the
  // order of arrival.
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    for (const auto& f : client.take())
      if (const auto* n = f.notification(); n && n->steer_finished()) released.push_back(n->steer_finished()->input_id);
    return released.size() == 2;
  }));
  EXPECT_EQ(released, (std::vector<std::string>{kB, kC}));
  EXPECT_EQ(agent->read([](const FakeAgent& a) { return a.interrupts; }), (std::vector<std::string>{"native-1"}));
  close();
}

TEST_F(ExternalTurnsTest, PermissionChanges) {
  open(ExternalAgent::Codex);
  // Zero stands for a value outside the known modes, as a client's message could carry one. It is
  // told apart from a missing mode, which the next line checks.
  EXPECT_EQ(settings({.permission_mode = static_cast<v1::PermissionMode>(0)}), "Unknown permission mode");
  EXPECT_EQ(settings({}), "Permission mode is required");
  // Each field is valid alone. A permission change must come by itself, and the request is refused
  // whole, with neither part applied.
  EXPECT_EQ(settings({.speed = v1::Speed::Fast, .permission_mode = v1::PermissionMode::Auto}),
            "Invalid thread, speed, or mode for a native settings update");
  // The saved mode again: nothing written, nothing sent.
  EXPECT_EQ(settings({.permission_mode = v1::PermissionMode::Ask}), "");
  // The revision counts changes that were saved. It stays at 0 for the mode already in force and
  // goes to 1 with the switch to Auto.
  EXPECT_EQ(settings_now().revision, 0u);
  EXPECT_EQ(settings({.permission_mode = v1::PermissionMode::Auto}), "");
  EXPECT_EQ(settings_now().revision, 1u);
  EXPECT_EQ(settings_now().execution_policy, "Auto: the native agent reviews approval requests");
  EXPECT_EQ(agent->permission(), PermissionMode::Auto);
  EXPECT_NE(transcript().find(R"("mode":"auto")"), std::string::npos);

  // During a turn the mode is saved and put into the agent at the next start.
  ASSERT_EQ(start(kA), kA);
  EXPECT_EQ(settings({.permission_mode = v1::PermissionMode::FullAccess}), "");
  // The running turn keeps the mode it started with. Saved and applied mode differ until kB
  // starts, when the agent is given FullAccess.
  EXPECT_EQ(agent->permission(), PermissionMode::Auto);
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->turn_running(); }));
  ASSERT_EQ(start(kB), kB);
  EXPECT_EQ(agent->permission(), PermissionMode::FullAccess);
  agent->push(ev::TurnFinished{"native-2", ev::TurnOutcome::Completed});
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->turn_running(); }));

  // A switch the agent refuses disconnects the session.
  agent->refuse_modes = true;
  EXPECT_EQ(settings({.permission_mode = v1::PermissionMode::Ask}),
            "Could not apply permissions: The native agent could not apply the selected permission policy. Reconnect "
            "to restore the saved policy");
  EXPECT_TRUE(session->disconnected());
  // Once disconnected, a permission change and a model change are each refused with their own
  // message, before the agent is asked.
  EXPECT_EQ(settings({.permission_mode = v1::PermissionMode::Auto}),
            "Reconnect this session before changing permissions");
  EXPECT_EQ(settings({.model = "model-b"}), "Change model settings when this session is idle");
  close();
}

TEST_F(ExternalTurnsTest, APiSessionTakesOnlyFullAccess) {
  open(ExternalAgent::Pi, PermissionMode::FullAccess);
  EXPECT_EQ(settings({.permission_mode = v1::PermissionMode::Ask}), "This agent cannot enforce that permission mode");
  close();
}

TEST_F(ExternalTurnsTest, ModelChanges) {
  open(ExternalAgent::Claude);
  // Model and permission mode are saved by separate paths, so one request cannot change both.
  EXPECT_EQ(settings({.model = "m", .permission_mode = v1::PermissionMode::Ask}),
            "Change native model settings separately");
  // One byte over the limit of 512, nothing but spaces, a tab, and U+0085 in UTF-8, a control
  // character outside ASCII that a check of single low bytes would let through.
  for (const std::string& bad :
       {std::string(513, 'm'), std::string("   "), std::string("a\tb"), std::string("a\xc2\x85")})
    EXPECT_EQ(settings({.model = bad}), "Invalid native model") << bad.size();
  EXPECT_EQ(settings({.effort = v1::EffortSetting{.effort = static_cast<v1::Effort>(9)}}), "Unknown reasoning effort");
  EXPECT_EQ(settings({.effort = v1::EffortSetting{.effort = v1::Effort::High}}), "");
  EXPECT_EQ(settings_now().effort, v1::Effort::High);
  // The same model keeps the effort; another one drops it.
  EXPECT_EQ(settings({.model = "model-a"}), "");
  EXPECT_EQ(settings_now().effort, v1::Effort::High);
  // A space and 511 letters make exactly 512 bytes, the longest name accepted. The leading space
  // is kept, as the agent's model shows below.
  EXPECT_EQ(settings({.model = " " + std::string(511, 'b')}), "");
  EXPECT_FALSE(settings_now().effort.has_value());
  EXPECT_EQ(agent->model(), " " + std::string(511, 'b'));
  // A change of effort alone still reaches the agent as a pair, with the current model filled in.
  EXPECT_EQ(agent->read([](const FakeAgent& a) { return a.model_changes.front(); }),
            (std::pair<std::string, std::optional<std::string>>{"model-a", "high"}));
  // The effort, the same model again and the new model make three. Unlike a permission mode, a
  // model that is set again counts as a change and is sent to the agent.
  EXPECT_EQ(settings_now().revision, 3u);
  // Not while a turn runs: the agent is left alone.
  ASSERT_EQ(start(kA), kA);
  EXPECT_EQ(settings({.model = "model-c"}), "Change model settings when this session is idle");
  // Still the three from before the turn, so the refusal came without the agent being asked.
  EXPECT_EQ(agent->read([](const FakeAgent& a) { return a.model_changes.size(); }), 3u);
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->turn_running(); }));
  agent->refuse_models = true;
  EXPECT_EQ(settings({.model = "model-c"}),
            "Could not apply native model settings: The native model or reasoning level is unavailable or changed");
  EXPECT_TRUE(session->disconnected());
  EXPECT_EQ(settings({.model = "model-d"}), "Change model settings when this session is idle");
  EXPECT_EQ(settings({.permission_mode = v1::PermissionMode::Auto}),
            "Reconnect this session before changing permissions");
  close();
}

// Claims that hand a turn one small PNG image.
class OneImage final : public dovek_app_server::live::ImportClaims {
 public:
  // The arguments are ignored, so any import id gives the image and the test needs no real upload.
  dovek_async::Async<std::expected<std::vector<dovek_app_server::attachments::Attachment>, v1::Error>> claim(
      std::string, std::string, std::vector<std::string>, std::string) const override {
    co_return std::vector<dovek_app_server::attachments::Attachment>{dovek_app_server::attachments::Image{
        .bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels", .media_type = "image/png", .name = "shot.png"}};
  }
  dovek_async::Async<void> release(std::string) const override { co_return; }
};

// A turn's attachments are prepared on the blocking pool: while the pool is busy the session's
// loop goes on, and the image is kept beside the transcript only once the pool is free.
TEST_F(ExternalTurnsTest, ATurnsAttachmentsArePreparedOnTheBlockingPool) {
  open(ExternalAgent::Codex);
  const auto sidecars = dovek_session_store::image::sidecar_dir(dovek_testing::block_on_value(
      rt.executor(), session->with_state([](const ext::ExternalState& s) { return s.writer.path(); })));
  // The directory may not exist yet; with the error code that reads as nothing kept instead of
  // throwing. The path is captured by value because the check also runs from the session's loop.
  auto kept = [sidecars] {
    std::error_code ec;
    return std::filesystem::exists(sidecars, ec) && !std::filesystem::is_empty(sidecars, ec);
  };
  // The pool's one thread is held until the session's loop has looked.
  auto looked = std::make_shared<std::atomic<bool>>(false);
  auto holding = std::make_shared<std::atomic<bool>>(false);
  // The flags are shared pointers held by the closure, so they stay alive for as long as the
  // pool's thread uses them.
  auto hold = dovek_async::spawn(rt.executor(), dovek_async::run_blocking(rt.blocking_executor(), [looked, holding] {
                                   holding->store(true);
                                   // Bounded only so that a test that fails still ends.
                                   (void)dovek_testing::wait_until([&] { return looked->load(); });
                                 }));
  // The thread must really be taken before the turn starts, or the preparation could get it first
  // and the test would show nothing.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return holding->load(); }));
  // Minus one means that nobody looked, 0 that nothing was kept yet, 1 that the image was already
  // there. A hook that never ran therefore cannot pass as 0.
  auto kept_before_the_pool = std::make_shared<std::atomic<int>>(-1);
  // Called during the start, on the session's loop. It posts its look to that same loop, so the
  // look can run only when the start gives the loop up. Were the image prepared on the loop
  // itself, it would not be let go in between, and the pool's thread would not be released by the
  // look.
  agent->on_takes_images = [kept, looked, kept_before_the_pool] {
    auto loop = dovek_async::current_loop();
    ASSERT_TRUE(loop);
    // Runs once the start has handed the preparation over and waits for it.
    dovek_async::post(*loop, [kept, looked, kept_before_the_pool] {
      kept_before_the_pool->store(kept() ? 1 : 0);
      looked->store(true);
    });
  };
  // Passed by reference into the start, so it has to live until the start has answered; blocking
  // on the value below sees to that.
  OneImage image;
  v1::TurnInput with_image = input(kA, "Look");
  with_image.attachments.push_back(v1::AttachmentImportRef{.import_id = "imp"});
  auto started = dovek_testing::block_on_value(
      rt.executor(),
      ext::start_turn(session, image, v1::TurnStartRequest{.thread_id = session->thread_id(), .input = with_image},
                      /*interactive=*/true));
  hold.wait();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(kept_before_the_pool->load(), 0);
  EXPECT_TRUE(kept());
  agent->read([](const FakeAgent& a) {
    EXPECT_EQ(a.inputs, std::vector<std::string>{"Look"});
    return 0;
  });
  close();
}

// An interrupt that comes while the turn's input is being prepared cancels the preparation: it
// answers true, and the start ends without handing anything to the agent.
TEST_F(ExternalTurnsTest, AnInterruptDuringThePreparationCancelsTheStart) {
  open(ExternalAgent::Codex);
  // The pool's one thread is held until the interrupt has been answered, so the preparation waits.
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  auto holding = std::make_shared<std::atomic<bool>>(false);
  auto hold =
      dovek_async::spawn(rt.executor(), dovek_async::run_blocking(rt.blocking_executor(), [interrupted, holding] {
                           holding->store(true);
                           // Bounded only so that a test that fails still ends.
                           (void)dovek_testing::wait_until([&] { return interrupted->load(); });
                         }));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return holding->load(); }));
  // Spawned instead of blocked on: the start cannot end while the pool is held, and this thread
  // still has to send the interrupts.
  auto starting = dovek_async::spawn(
      rt.executor(),
      ext::start_turn(session, claims, v1::TurnStartRequest{.thread_id = session->thread_id(), .input = input(kA)},
                      /*interactive=*/true));
  // The session counts as running from the preparation on, before the agent has a turn. Waiting
  // for it ensures that the interrupts find a preparation to cancel.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return session->turn_running(); }));
  // One naming another turn leaves the preparation alone.
  EXPECT_FALSE(dovek_testing::block_on_value(
      rt.executor(), ext::interrupt_turn(session, v1::TurnInterruptRequest{.thread_id = session->thread_id(),
                                                                           .turn_id = std::string(kB)})));
  EXPECT_TRUE(dovek_testing::block_on_value(
      rt.executor(), ext::interrupt_turn(session, v1::TurnInterruptRequest{.thread_id = session->thread_id()})));
  // Set only after the interrupt has answered, which shows that the answer does not wait for the
  // pool.
  interrupted->store(true);
  hold.wait();
  auto started = starting.wait();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "Turn preparation was cancelled");
  EXPECT_EQ(started.error().code, v1::ErrorCode::Conflict);
  // The start's answer can arrive before the session has stopped counting as running, so the last
  // start must wait for that.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->turn_running(); }));
  agent->read([](const FakeAgent& a) {
    EXPECT_TRUE(a.inputs.empty());
    return 0;
  });
  // The id was never used: the same input starts a turn afterwards.
  EXPECT_EQ(start(kA), kA);
  close();
}

}  // namespace

}  // namespace dovek_app_server::backend::external
