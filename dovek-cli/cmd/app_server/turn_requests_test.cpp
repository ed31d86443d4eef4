// Steering, going back, goals and side conversations beside a turn on a real `velmora app-server --listen stdio`, over
// the frame client of testing/, with a fake gateway that answers from scripted streams.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "dovek-cli/cmd/chat_stream_testing.h"
#include "dovek-protocol/v1/codec.h"
#include "formats/json_value.h"
#include "formats/protobuf.h"
#include "plugins-protocol/v1/plugins.h"
#include "testing/fake_gateway.h"
#include "testing/fake_plugin_service.h"
#include "testing/frame_client.h"
#include "testing/http_server.h"
#include "testing/plugin_packages.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using chat_stream::answer;
using chat_stream::calls_tool;
using daemon_testing::Gate;
using dovek_formats::json::Object;
using dovek_testing::FrameClient;

// The exact text two tests compare against: a steer and a rewind replacement that name a visual
// both get it back as an Internal error. The match is on the whole string, so rewording the
// server's message fails both tests.
constexpr const char* kNoCanvasToolchain =
    "spawn failed: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.";

// A signed-in home on a fake gateway, and a stdio server in it with one thread started.
class TurnRequestsTest : public ::testing::Test {
 protected:
  // Signing in comes before any server is spawned, because start() hands this home over as HOME.
  // The title answer is given to the sign-in helper and not queued with push_chat, so it takes no
  // place among the answers a test scripts.
  TurnRequestsTest() { daemon_testing::sign_in_on_fakes(home, gateway, issuer, answer(R"({"title":"A title"})")); }
  ~TurnRequestsTest() override {
    // The gate opens first: a test that stopped at a failed assertion may have left a reply held,
    // and the server would then be asked to exit with a turn still waiting. Tests that opened the
    // gate themselves release it a second time here.
    gate.release();
    // Empty in a test that doesn't call start(), such as the side conversation one, which runs a
    // daemon instead.
    if (client) {
      client->close_output();
      (void)client->wait_exit(std::chrono::seconds(5));
    }
  }

  // Starts the server and a thread in the home folder; the client names `organization` for plugins.
  void start(std::optional<std::string> organization = std::nullopt) {
    // The server gets its HOME from the test's temporary home and a short fixed PATH. Its error
    // output goes to server.err, which log() reads back for failure messages.
    client.emplace(FrameClient::spawn({VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "stdio"},
                                      {"HOME=" + home.home().string(), "PATH=/usr/bin:/bin"},
                                      home.home() / "server.err"));
    // The handshake has to be answered before the thread is started. ASSERT macros need a function
    // that returns void, so the new thread's id leaves through the thread_id field and not as a
    // result.
    v1::Request init;
    auto& i = init.set_initialize_request();
    i.client = v1::ClientInfo{.name = "velmora-tui", .version = "1"};
    i.interactive = true;
    // With no organization the field stays unset, which leaves the choice to the configured one.
    i.plugin_organization = std::move(organization);
    ASSERT_TRUE(call(std::move(init)));
    v1::Request thread;
    thread.set_thread_start_request().cwd = home.home().string();
    auto started = call(std::move(thread));
    ASSERT_TRUE(started && started->thread_info()) << log();
    thread_id = started->thread_info()->thread_id;
  }

  // The reply to `request`; the notifications before it are kept in `notes`.
  std::optional<v1::Response> call(v1::Request request) {
    // Counting up before use makes the first request 1. The same number is what the reading loop
    // below looks for, so requests go out one at a time, each waiting for its reply.
    request.id = ++last_id;
    v1::ClientFrame frame;
    frame.set_request() = std::move(request);
    auto encoded = v1::encode_frame(frame);
    if (!encoded || !client->write_raw(*encoded)) return std::nullopt;
    // Blocks until the matching reply comes. Notifications read on the way are kept in arrival
    // order, and replies to another id are dropped. An error reply is returned like any other, so
    // callers must look at error(); nullopt stands for a failed encode, write or decode, or the
    // end of the stream.
    while (auto body = client->read_frame()) {
      auto f = v1::decode_server_frame(*body);
      if (!f) return std::nullopt;
      if (f->response() && f->response()->id == last_id) return *f->response();
      if (f->notification()) notes.push_back(std::move(*f->notification()));
    }
    return std::nullopt;
  }
  // Reads notifications until one satisfies `done`; false when the stream ends first.
  bool wait_for(const std::function<bool(const v1::Notification&)>& done) {
    // Notifications already read are tried first, since call() may have taken the wanted one while
    // it waited for a reply. Each wait starts again from the oldest, so a predicate should name
    // its turn or it may match an earlier one.
    for (const auto& n : notes)
      if (done(n)) return true;
    while (auto body = client->read_frame()) {
      auto f = v1::decode_server_frame(*body);
      // A frame that doesn't decode, or that is no notification, is passed over here, whereas
      // call() gives up on one it can't decode.
      if (!f || !f->notification()) continue;
      notes.push_back(std::move(*f->notification()));
      if (done(notes.back())) return true;
    }
    return false;
  }
  // Failure ends the wait as well as completion, so a failed turn doesn't leave the test reading
  // until the stream closes. True therefore means that the turn is over, not that it succeeded.
  bool wait_end(const std::string& turn_id) {
    return wait_for([&](const v1::Notification& n) {
      return (n.turn_completed() && n.turn_completed()->turn_id == turn_id) ||
             (n.turn_failed() && n.turn_failed()->turn_id == turn_id);
    });
  }

  // The input id also serves as the turn's id: tests pass the same string to wait_end(), steer()
  // and rewind().
  std::optional<v1::Response> turn(std::string input_id, std::string text) {
    v1::Request r;
    r.set_turn_start_request() = v1::TurnStartRequest{
        .thread_id = thread_id, .input = v1::TurnInput{.id = std::move(input_id), .text = std::move(text)}};
    return call(std::move(r));
  }
  // Sends to the fixture's own thread. Without a turn_id the request names no turn, which the
  // tests use to try a used id and to steer after the turn has ended.
  std::optional<v1::Response> steer(std::optional<std::string> turn_id, std::string input_id, std::string text,
                                    bool queue_next = false, std::optional<std::string> visual = std::nullopt) {
    v1::Request r;
    r.set_turn_steer_request() = v1::TurnSteerRequest{.thread_id = thread_id,
                                                      .turn_id = std::move(turn_id),
                                                      .input = v1::TurnInput{.id = std::move(input_id),
                                                                             .text = std::move(text),
                                                                             .attachments = {},
                                                                             .selected_visual_id = std::move(visual)},
                                                      .queue_next_turn = queue_next};
    return call(std::move(r));
  }
  // Takes the thread as an argument, unlike steer(), so that a test can name a wrong one. Without
  // a replacement the request asks for the cut alone.
  std::optional<v1::Response> rewind(std::string thread, std::string turn_id,
                                     std::optional<v1::TurnInput> replacement = std::nullopt) {
    v1::Request r;
    auto& w = r.set_thread_rewind_request();
    w.thread_id = std::move(thread);
    w.turn_id = std::move(turn_id);
    w.replacement = std::move(replacement);
    return call(std::move(r));
  }
  // Raw request bodies in the order the gateway lists them, so a test can index them by model
  // request: with one steered turn, bodies[0] is the request before the steering and bodies[1] the
  // one after.
  std::vector<std::string> chat_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : gateway.requests_to("/v1/chat/completions")) out.push_back(r.body);
    return out;
  }
  // Reads the file afresh at each call. Streamed after an assertion it costs nothing on success,
  // since gtest evaluates the message operands on failure alone.
  std::string log() const { return dovek_testing::read_file(home.home() / "server.err"); }

  // Members are destroyed in reverse order, so the client goes before the gate, the fake servers
  // and the home folder that its server process uses. Keep these declared above it.
  dovek_testing::TempHome home;
  dovek_testing::FakeGateway gateway;
  dovek_testing::HttpServer issuer;
  // Holds back a scripted reply until release(), which keeps a turn running for as long as a test
  // needs to act beside it.
  Gate gate;
  // Optional so that a test can drop one server and start another on the same home.
  std::optional<FrameClient> client;
  uint64_t last_id = 0;
  std::string thread_id;
  // Grows for as long as one server is in use and is emptied by hand when a test restarts the
  // server. Without that, a notification from the earlier server could satisfy a later wait.
  std::vector<v1::Notification> notes;
};

// One request the server must turn down. The request is wrapped in a function so that building the
// table sends nothing; the rows run later, in order, and may depend on what the earlier ones left
// behind.
struct Refusal {
  const char* name;
  std::function<std::optional<v1::Response>()> send;
  v1::ErrorCode code;
  const char* text;
};

// Sends the rows one after another, each waiting for its reply, and compares code and message
// exactly. A row that gets no error ends the function, so the rows after it aren't tried.
void expect_refusals(const std::vector<Refusal>& rows) {
  for (const auto& row : rows) {
    auto reply = row.send();
    ASSERT_TRUE(reply && reply->error()) << row.name;
    EXPECT_EQ(reply->error()->code, row.code) << row.name;
    EXPECT_EQ(reply->error()->message, row.text) << row.name;
  }
}

// Input typed while a turn runs joins the turn's next request to the model; the viewer is told
// that it joined and that it stayed. Refused input leaves the turn as it was.
TEST_F(TurnRequestsTest, SteeringTypedMidTurnJoinsTheNextRequest) {
  // The first reply is held so that the turn stays open for steering. The second is for the
  // further request that the steered text causes.
  gateway.push_chat(gate.hold(answer("Working on it")));
  gateway.push_chat(answer("Checked the tests too"));
  start();
  const std::string turn_id = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  const std::string steered = "6e5d4c3b-2a1f-4e0d-9c8b-7a6f5e4d3c2b";
  auto started = turn(turn_id, "fix the build");
  ASSERT_TRUE(started && started->turn_start_response()) << log();
  // Proof that the turn is under way before anything is sent beside it. The event comes while the
  // reply is still held, as the gate opens further down.
  ASSERT_TRUE(wait_for([](const v1::Notification& n) { return n.turn_event_notification() != nullptr; })) << log();

  // Each row departs from a good steer in the one point its name gives, so the expected message
  // shows which check refused it. The first row has the running turn's id and a fresh input id,
  // leaving the queue flag as the reason; the third is the good id in capitals.
  expect_refusals({
      {"queued for the next turn", [&] { return steer(turn_id, "7f6e5d4c-3b2a-4f1e-8d0c-9b8a7f6e5d4c", "x", true); },
       v1::ErrorCode::InvalidParams, "This session does not support queued turns"},
      {"another turn", [&] { return steer("0a1b2c3d-0000-4000-8000-000000000001", steered, "x"); },
       v1::ErrorCode::Conflict, "No turn is running to add this to"},
      {"upper-case id", [&] { return steer(turn_id, "6E5D4C3B-2A1F-4E0D-9C8B-7A6F5E4D3C2B", "x"); },
       v1::ErrorCode::InvalidParams, "input id must be a canonical UUID"},
      {"going back meanwhile", [&] { return rewind(thread_id, turn_id); }, v1::ErrorCode::Conflict,
       "Go back once the running turn ends"},
      // Prepared like any message, and refused before its id is claimed: the id is used below.
      // The daemon's program has no NORV bundle beside it: the canvas a visual needs cannot start.
      {"a visual on a host without the canvas toolchain",
       [&] { return steer(turn_id, steered, "x", false, "visual-1"); }, v1::ErrorCode::Internal, kNoCanvasToolchain},
  });
  // Must go out before the gate opens. Once the first reply finishes with nothing waiting, the
  // turn may end and there would be no turn to join.
  auto accepted = steer(turn_id, steered, "also run the tests");
  ASSERT_TRUE(accepted && accepted->accepted()) << log();
  EXPECT_TRUE(accepted->accepted()->accepted);
  // Sent while the turn still runs, so the refusal comes from the id and not from a missing turn.
  expect_refusals({{"the same id again", [&] { return steer(std::nullopt, steered, "again"); }, v1::ErrorCode::Conflict,
                    "input id has already been used in this session"}});
  // The held reply can now finish, and the turn goes on to its second request with the steered
  // text in it.
  gate.release();
  ASSERT_TRUE(wait_end(turn_id)) << log();

  // Reduces the notifications to the three kinds whose order matters and leaves out the rest, such
  // as stream events.
  std::vector<std::string> seen;
  for (const auto& n : notes) {
    if (const auto* s = n.turn_steered()) {
      seen.push_back("steered");
      EXPECT_EQ(s->turn_id, turn_id);
      EXPECT_EQ(s->input_id, steered);
      EXPECT_EQ(s->text, "also run the tests");
    } else if (const auto* f = n.steer_finished()) {
      seen.push_back(f->retained ? "stayed" : "returned");
      EXPECT_EQ(f->input_id, steered);
    } else if (const auto* c = n.turn_completed()) {
      seen.push_back(c->cancelled ? "cancelled" : "completed");
    }
  }
  // Comparing the whole list checks the counts as well as the order: one accepted steer gives one
  // "steered" and one "stayed", and none of the refused ones added an entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"steered", "stayed", "completed"})) << log();
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The first request was sent before the steering was typed, so it can't hold the text. The
  // second holds it together with the reply it follows.
  EXPECT_EQ(bodies[0].find("also run the tests"), std::string::npos);
  EXPECT_NE(bodies[1].find("also run the tests"), std::string::npos);
  EXPECT_NE(bodies[1].find("Working on it"), std::string::npos);
  // Uses an id not seen before, so that the ended turn is the reason for the refusal.
  expect_refusals(
      {{"after the turn", [&] { return steer(std::nullopt, "8a7f6e5d-4c3b-4a2f-9e1d-0c9b8a7f6e5d", "late"); },
        v1::ErrorCode::Conflict, "No turn is running to add this to"}});
}

// Going back to a message cuts it and everything after it from the conversation; the refusals
// cut nothing.
TEST_F(TurnRequestsTest, RewindCutsTheConversationBeforeTheMessage) {
  // One answer for each of the three turns that run. The refusals and the rewind ask the model for
  // nothing, which the count of three bodies at the end confirms.
  gateway.push_chat(answer("reply alpha"));
  gateway.push_chat(answer("reply beta"));
  gateway.push_chat(answer("reply gamma"));
  start();
  const std::string first = "1a2b3c4d-0000-4000-8000-00000000000a";
  const std::string second = "1a2b3c4d-0000-4000-8000-00000000000b";
  // Each turn is waited out before the next step, because a rewind during a running turn is
  // refused.
  for (const auto& [id, text] : {std::pair{first, "first message"}, std::pair{second, "second message"}}) {
    auto r = turn(id, text);
    ASSERT_TRUE(r && r->turn_start_response()) << log();
    ASSERT_TRUE(wait_end(id)) << log();
  }
  // The third row reuses the first turn's id for its replacement, while the last row has a fresh
  // id, so there the visual is what gets it refused.
  expect_refusals({
      {"another thread", [&] { return rewind("not-this-thread", second); }, v1::ErrorCode::InvalidParams,
       "unknown thread_id"},
      {"a turn the history lacks", [&] { return rewind(thread_id, "1a2b3c4d-0000-4000-8000-0000000000ff"); },
       v1::ErrorCode::NotFound, "That message is no longer in this conversation, so it cannot be edited"},
      {"a replacement under a used id",
       [&] { return rewind(thread_id, second, v1::TurnInput{.id = first, .text = "instead"}); },
       v1::ErrorCode::Conflict, "input id has already been used in this session"},
      // Prepared as a message would be, and refused before anything is cut.
      {"a replacement with a visual on a host without the canvas toolchain",
       [&] {
         return rewind(thread_id, second,
                       v1::TurnInput{.id = "1a2b3c4d-0000-4000-8000-0000000000ee",
                                     .text = "instead",
                                     .attachments = {},
                                     .selected_visual_id = "visual-1"});
       },
       v1::ErrorCode::Internal, kNoCanvasToolchain},
  });
  // The rewind names the second message, so the first exchange stays. The reply describes the same
  // thread: the conversation is cut in place and not copied to a new one.
  auto back = rewind(thread_id, second);
  ASSERT_TRUE(back && back->thread_info()) << (back && back->error() ? back->error()->message : "") << log();
  EXPECT_EQ(back->thread_info()->thread_id, thread_id);
  // The notification may come before or after the reply; wait_for() covers both, as call() keeps
  // what it reads on the way.
  ASSERT_TRUE(
      wait_for([&](const v1::Notification& n) { return n.thread_rewound() && n.thread_rewound()->turn_id == second; }));
  const std::string third = "1a2b3c4d-0000-4000-8000-00000000000c";
  auto r = turn(third, "third message");
  ASSERT_TRUE(r && r->turn_start_response()) << log();
  ASSERT_TRUE(wait_end(third)) << log();
  // The third request shows what was left of the conversation: the first message with "reply
  // alpha" is in it, the second message with "reply beta" is gone.
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[2].find("first message"), std::string::npos);
  EXPECT_EQ(bodies[2].find("second message"), std::string::npos);
  EXPECT_EQ(bodies[2].find("reply beta"), std::string::npos);
  EXPECT_NE(bodies[2].find("reply alpha"), std::string::npos);
}

// The action is filled in by a callback, so a caller can also leave it unset; the "no action" row
// does so with an empty lambda.
v1::Request goal_request(std::string thread, const std::function<void(v1::ThreadGoalRequest&)>& action) {
  v1::Request r;
  auto& g = r.set_thread_goal_request();
  g.thread_id = std::move(thread);
  action(g);
  return r;
}

// A goal set on an idle session starts its goal turns at once, and they follow each other until
// the model marks the goal complete.
TEST_F(TurnRequestsTest, AGoalContinuesAcrossTurns) {
  // Three answers make two turns. The first turn takes the draft; the second takes the tool call
  // and then, after the tool's result, the closing answer.
  gateway.push_chat(answer("Drafted the first half"));
  gateway.push_chat(calls_tool("c1", "update_goal", Object{{"status", "complete"}}));
  gateway.push_chat(answer("The notes are written"));
  start();
  // The objective " \n " is refused although it isn't empty, so whitespace alone doesn't count.
  // The pause comes last on purpose: its "no goal is set" also shows that the refused attempts
  // before it left no goal behind.
  expect_refusals({
      {"another thread", [&] { return call(goal_request("not-this-thread", [](auto& g) { g.set_pause(); })); },
       v1::ErrorCode::InvalidParams, "unknown thread_id"},
      {"no action", [&] { return call(goal_request(thread_id, [](auto&) {})); }, v1::ErrorCode::InvalidParams,
       "Say what to do with the goal"},
      {"blank objective",
       [&] { return call(goal_request(thread_id, [](auto& g) { g.set_set().objective = " \n "; })); },
       v1::ErrorCode::InvalidParams, "goal objective must be non-empty"},
      {"zero budget",
       [&] {
         return call(
             goal_request(thread_id, [](auto& g) { g.set_set() = v1::GoalSet{.objective = "x", .token_budget = 0}; }));
       },
       v1::ErrorCode::InvalidParams, "goal token budget must be positive"},
      {"pause without a goal", [&] { return call(goal_request(thread_id, [](auto& g) { g.set_pause(); })); },
       v1::ErrorCode::InvalidParams, "no goal is set"},
  });
  // The test sends no turn of its own after this; setting the goal is what starts the work.
  auto set = call(goal_request(thread_id, [](auto& g) { g.set_set().objective = "Write the release notes"; }));
  ASSERT_TRUE(set && set->thread_settings()) << (set && set->error() ? set->error()->message : "") << log();
  ASSERT_TRUE(set->thread_settings()->goal);
  EXPECT_EQ(set->thread_settings()->goal->objective, "Write the release notes");

  std::vector<std::string> goal_turns;
  ASSERT_TRUE(wait_for([&](const v1::Notification& n) {
    if (n.turn_started()) {
      EXPECT_TRUE(n.turn_started()->goal_turn()) << "a turn of another cause";
      goal_turns.push_back(n.turn_started()->turn_id);
    }
    // The size check comes first so that goal_turns[1] is read only once it exists. The predicate
    // changes state, which works because a single wait_for() call hands it each notification once.
    return goal_turns.size() == 2 && n.turn_completed() && n.turn_completed()->turn_id == goal_turns[1];
  })) << log();
  // Taken only once the session's own work is done: no third goal turn began.
  auto edit = call(goal_request(thread_id, [](auto& g) { g.set_edit_objective() = "Write the release notes"; }));
  // The same objective is sent again, so the edit serves to read the goal back: it leaves the
  // status complete and the count at two turns.
  ASSERT_TRUE(edit && edit->thread_settings()) << log();
  ASSERT_TRUE(edit->thread_settings()->goal);
  EXPECT_EQ(edit->thread_settings()->goal->status, v1::GoalStatus::Complete);  // complete
  EXPECT_EQ(edit->thread_settings()->goal->turns, 2u);
  // The error is read only if the expectation fails, which is just when turn_failed() isn't null.
  for (const auto& n : notes) EXPECT_FALSE(n.turn_failed()) << n.turn_failed()->error;
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // Holds for the third body too, which is a request in the middle of the second goal turn and not
  // the start of a new one.
  for (const auto& body : bodies) {
    EXPECT_NE(body.find("Continue working toward the active thread goal"), std::string::npos);
    EXPECT_NE(body.find("Write the release notes"), std::string::npos);
  }
  // The second goal turn sees the first one's reply, so goal turns share one conversation.
  EXPECT_NE(bodies[1].find("Drafted the first half"), std::string::npos);
}

// A side conversation opened while a turn runs branches from the transcript as it stood when that
// turn began: its own message and reply stay out of the side conversation, which a second client
// then talks in. During a thread's first turn there is nothing before it to branch from.
TEST_F(TurnRequestsTest, ASideConversationOpenedMidTurnBranchesFromBeforeTheTurn) {
  gateway.answer_warmups_aside(true);
  // The first turn needs a gate of its own, because the two turns are held and released at
  // different points; the fixture's gate holds the second.
  Gate first_gate;
  gateway.push_chat(first_gate.hold(answer("first reply")));
  gateway.push_chat(gate.hold(answer("second reply")));
  gateway.push_chat(answer("aside reply"));
  // A daemon and not the stdio server, since two clients have to connect to it. The fixture's
  // client stays empty.
  daemon_testing::FrameDaemon daemon(home);
  daemon_testing::FrameServer a = daemon.connect();
  ASSERT_TRUE(a.initialize());
  // Shared by both connections, so no two requests built through request() have the same id,
  // whichever client sends them.
  uint64_t id = 1;
  auto request = [&id](v1::Request r) {
    r.id = ++id;
    return r;
  };
  // Gives back the turn id from the reply, or an empty string on failure. The check is an EXPECT
  // because ASSERT can't be used in a lambda that returns a value.
  auto turn_on = [&](daemon_testing::FrameServer& c, const std::string& thread, std::string input_id,
                     std::string text) {
    v1::Request r;
    r.set_turn_start_request() = v1::TurnStartRequest{
        .thread_id = thread, .input = v1::TurnInput{.id = std::move(input_id), .text = std::move(text)}};
    auto reply = c.call(request(std::move(r)));
    EXPECT_TRUE(reply && reply->turn_start_response()) << daemon.log();
    return reply && reply->turn_start_response() ? reply->turn_start_response()->turn_id : std::string();
  };
  // The turn's engine runs: it has begun writing the transcript.
  auto streaming = [](const std::string& turn) {
    // The id is captured by value: the returned predicate outlives the reference it was made from.
    return [turn](const v1::Notification& n) {
      return n.turn_event_notification() && n.turn_event_notification()->turn_id == turn;
    };
  };
  auto ended = [](const std::string& turn) {
    return [turn](const v1::Notification& n) { return n.turn_completed() && n.turn_completed()->turn_id == turn; };
  };
  auto side_open = [&](const std::string& thread) {
    v1::Request r;
    r.set_thread_side_open_request().thread_id = thread;
    return a.call(request(std::move(r)));
  };

  v1::Request start;
  start.set_thread_start_request().cwd = home.home().string();
  auto started = a.call(request(std::move(start)));
  ASSERT_TRUE(started && started->thread_info()) << daemon.log();
  const std::string main_thread = started->thread_info()->thread_id;

  const auto first = turn_on(a, main_thread, "1a2b3c4d-0000-4000-8000-0000000000a1", "first question");
  ASSERT_TRUE(a.notification(streaming(first))) << daemon.log();
  // The first reply is still held, so the thread has no finished exchange to branch from and the
  // request is a conflict.
  auto early = side_open(main_thread);
  ASSERT_TRUE(early && early->error()) << daemon.log();
  EXPECT_EQ(early->error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(early->error()->message, "Send a message before opening a side conversation");
  first_gate.release();
  ASSERT_TRUE(a.notification(ended(first))) << daemon.log();

  const auto second = turn_on(a, main_thread, "1a2b3c4d-0000-4000-8000-0000000000a2", "second question");
  ASSERT_TRUE(a.notification(streaming(second))) << daemon.log();
  // Opened while the second reply is held, so the branch is made with that turn still unfinished.
  // Releasing the gate earlier would test a different case.
  auto opened = side_open(main_thread);
  ASSERT_TRUE(opened && opened->thread_info())
      << (opened && opened->error() ? opened->error()->message : "") << daemon.log();
  const std::string side_thread = opened->thread_info()->thread_id;
  EXPECT_NE(side_thread, main_thread);
  // Asking again while the side conversation is open gives the same thread and not a second one.
  auto again = side_open(main_thread);
  ASSERT_TRUE(again && again->thread_info());
  EXPECT_EQ(again->thread_info()->thread_id, side_thread);
  gate.release();
  // The main thread now holds the second exchange in full before the side conversation sends
  // anything, so its absence from the side request means something.
  ASSERT_TRUE(a.notification(ended(second))) << daemon.log();

  daemon_testing::FrameServer b = daemon.connect();
  ASSERT_TRUE(b.initialize());
  v1::Request view;
  // The second client reaches the side conversation by resuming it, with the thread's id given as
  // the session id.
  view.set_thread_resume_request().session_id = side_thread;
  auto viewed = b.call(request(std::move(view)));
  ASSERT_TRUE(viewed && viewed->thread_info()) << daemon.log();
  const auto aside = turn_on(b, side_thread, "1a2b3c4d-0000-4000-8000-0000000000a3", "aside question");
  ASSERT_TRUE(b.notification(ended(aside))) << daemon.log();

  std::string side_body;
  // The request is found by its own question and not by position, so other requests to the gateway
  // don't matter.
  for (const auto& body : chat_bodies())
    if (body.find("aside question") != std::string::npos) side_body = body;
  ASSERT_FALSE(side_body.empty()) << daemon.log();
  for (const char* kept : {"first question", "first reply"})
    EXPECT_NE(side_body.find(kept), std::string::npos) << kept << "\n" << side_body;
  for (const char* left : {"second question", "second reply"})
    EXPECT_EQ(side_body.find(left), std::string::npos) << left << "\n" << side_body;
}

// A server session's turns carry the account's plugins: every request of a turn holds the block
// once and the skill file it names exists while the request is under way; each turn has its own.
TEST_F(TurnRequestsTest, EachTurnCarriesTheAccountsPluginsOnce) {
  dovek_testing::FakePluginService plugins;
  auto package = dovek_testing::plugin_packages::package({});
  // Copied out before the package is moved away on the next line.
  const std::string revision = package.revision;
  plugins.admit(std::move(package));
  plugins.install("acme/kit", revision);
  // Truncates the file, so the gateway and issuer addresses have to be written again beside the
  // plugin service's. Done before start(), so the server finds them when it loads.
  std::ofstream(home.state_root() / "config.toml", std::ios::trunc)
      << "[development]\napi_url = \"" << gateway.base_url() << "\"\nauth_issuer = \"" << issuer.base_url()
      << "\"\nmanaged_agents_url = \"" << plugins.url() << "\"\n";
  std::mutex mu;
  std::vector<std::pair<size_t, std::string>> seen;  // blocks, and the skill file if it existed
  // Runs while a request is being served, and the test body reads what it collects, hence the
  // mutex.
  gateway.on_chat([&](const dovek_testing::HttpRequest& r) {
    const std::string header = "Installed organization plugins are available for this turn.";
    size_t blocks = 0;
    // Steps on by one character after each match, so a block repeated in the same body would raise
    // the count above one.
    for (size_t at = r.body.find(header); at != std::string::npos; at = r.body.find(header, at + 1)) ++blocks;
    // The body is searched as raw JSON, where a quote inside a string is written as backslash and
    // quote. The marker and the end of the path are both matched in that form: from skill file:
    // \"/a/SKILL.md\" the code takes /a/SKILL.md.
    const std::string marker = "Plugin skill file: \\\"";
    std::string file;
    if (auto at = r.body.find(marker); at != std::string::npos) {
      auto start = at + marker.size();
      file = r.body.substr(start, r.body.find("\\\"", start) - start);
      if (!std::filesystem::exists(file)) file = "missing: " + file;
    }
    std::lock_guard lock(mu);
    seen.emplace_back(blocks, file);
  });
  gateway.push_chat(answer("First"));
  gateway.push_chat(answer("Second"));
  start();
  const std::string first = "1d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  const std::string second = "2d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  ASSERT_TRUE(turn(first, "one")) << log();
  ASSERT_TRUE(wait_end(first)) << log();
  ASSERT_TRUE(turn(second, "two")) << log();
  ASSERT_TRUE(wait_end(second)) << log();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u) << log();
  for (const auto& [blocks, file] : seen) {
    EXPECT_EQ(blocks, 1u);
    EXPECT_TRUE(file.ends_with("/" + revision + "/skills/review/SKILL.md")) << file;
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
  // Both paths end in the same revision and skill, so a difference must lie in the folder above
  // them: each turn has its own.
  EXPECT_NE(seen[0].second, seen[1].second);
  // The second turn is served from the cache: the package was fetched and verified once.
  EXPECT_EQ(plugins.count("Resolve"), 1u);
}

// The model asks for a plugin through request_plugin_install; the client is shown the install and
// approves it, the service installs it, and the session's next turn carries the plugin's block.
TEST_F(TurnRequestsTest, AnInstallTheClientApprovesReachesTheNextTurn) {
  dovek_testing::FakePluginService plugins;
  auto package = dovek_testing::plugin_packages::package({});
  const std::string revision = package.revision;
  // Admitted but not installed: the service knows the package, yet the account doesn't have it
  // until the approval goes through.
  plugins.admit(std::move(package));
  std::ofstream(home.state_root() / "config.toml", std::ios::trunc)
      << "[development]\napi_url = \"" << gateway.base_url() << "\"\nauth_issuer = \"" << issuer.base_url()
      << "\"\nmanaged_agents_url = \"" << plugins.url() << "\"\n";
  // Without plugins the session first warms the gateway's prompt cache, on its own schedule.
  gateway.answer_aside(R"({"role":"user","content":"warm"})", dovek_testing::GatewayReply::error(200, "{}"));
  // The first turn takes two answers, the tool call and the text after its result; the third is
  // for the next turn. The install request travels as the arguments of a general tool_call.
  gateway.push_chat(calls_tool(
      "call-1", "tool_call",
      Object{{"name", "request_plugin_install"},
             {"arguments", Object{{"plugin_id", "acme/kit"}, {"revision", revision}, {"reason", "reviews need it"}}}}));
  gateway.push_chat(answer("Installed"));
  gateway.push_chat(answer("Reviewed"));
  start();
  const std::string first = "3d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  ASSERT_TRUE(turn(first, "install the review kit")) << log();
  std::optional<v1::PluginInstallApproval> shown;
  // Every approval the turn asks for is granted; the install is the one this test looks at. An
  // answer's reply may come after further notifications: each is looked at in its turn.
  bool ended = false;
  // Walks by index because call() below appends to notes while the loop runs, which could
  // invalidate the iterators of a range loop.
  for (size_t i = 0; !ended; ++i) {
    while (i >= notes.size()) {
      auto body = client->read_frame();
      ASSERT_TRUE(body) << log();
      auto f = v1::decode_server_frame(*body);
      if (f && f->notification()) notes.push_back(std::move(*f->notification()));
    }
    // A copy and not a reference: answering the approval can make notes grow and move its
    // elements, while `asked` points into this one.
    const v1::Notification n = notes[i];
    if (n.turn_failed() && n.turn_failed()->turn_id == first) FAIL() << n.turn_failed()->error << log();
    ended = n.turn_completed() && n.turn_completed()->turn_id == first;
    const auto* asked = n.approval_requested();
    if (!asked || !asked->request) continue;
    if (asked->request->plugin_install()) shown = *asked->request->plugin_install();
    v1::Request r;
    auto& respond = r.set_approval_respond_request();
    respond.approval_id = asked->approval_id;
    respond.decision = v1::ApprovalDecision{1};
    // The reply is awaited before going on. Notifications read meanwhile land in notes and are
    // reached by later values of i.
    auto reply = call(std::move(r));
    ASSERT_TRUE(reply && reply->accepted()) << log();
  }
  ASSERT_TRUE(shown) << log();
  EXPECT_EQ(shown->plugin_id, "acme/kit");
  EXPECT_EQ(shown->revision, revision);
  EXPECT_EQ(shown->reason, "reviews need it");
  // One approval leads to one install at the service.
  EXPECT_EQ(plugins.count("Install"), 1u);
  const std::string second = "4d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  ASSERT_TRUE(turn(second, "review it")) << log();
  ASSERT_TRUE(wait_end(second)) << log();

  const auto bodies = chat_bodies();
  // Two requests from the first turn and one from the second. The first was sent before the
  // install, so it has no plugin block.
  ASSERT_EQ(bodies.size(), 3u) << log();
  const std::string header = "Installed organization plugins are available for this turn.";
  EXPECT_EQ(bodies[0].find(header), std::string::npos);
  // The tool's result is JSON carried inside a JSON string, so its quotes appear with a backslash
  // in the raw body.
  EXPECT_NE(bodies[1].find(R"(\"status\":\"installed\")"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[2].find(header), std::string::npos) << bodies[2];
  EXPECT_NE(bodies[2].find("Plugin: acme/kit Skill: review"), std::string::npos) << bodies[2];
}

// The organization a client names at initialize is the one whose plugins its sessions and turns
// get, in place of the configured one; without it the configured one is asked for.
TEST_F(TurnRequestsTest, TheClientsPluginOrganizationIsListed) {
  dovek_testing::FakePluginService plugins;
  // The configured organization is team-a in both rounds. Seeing team-b in the first shows that
  // the client's choice wins; the second names none and falls back to team-a.
  for (std::optional<std::string> chosen : {std::optional<std::string>("team-b"), std::optional<std::string>()}) {
    SCOPED_TRACE(chosen.value_or("configured"));
    std::ofstream(home.state_root() / "config.toml", std::ios::trunc)
        << "[development]\napi_url = \"" << gateway.base_url() << "\"\nauth_issuer = \"" << issuer.base_url()
        << "\"\nmanaged_agents_url = \"" << plugins.url() << "\"\n[integrations]\norganization = \"team-a\"\n";
    gateway.answer_aside(R"({"role":"user","content":"warm"})", dovek_testing::GatewayReply::error(200, "{}"));
    gateway.push_chat(answer("Hello"));
    // Applies to the second round: the first server is stopped before another starts on the same
    // home, and the notes and request ids start afresh with it.
    if (client) {
      client->close_output();
      (void)client->wait_exit(std::chrono::seconds(5));
      client.reset();
      notes.clear();
      last_id = 0;
    }
    // The load's prewarm may list before the turn starts.
    const size_t before = plugins.server().calls().size();
    start(chosen);
    const std::string input = chosen ? "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a" : "6d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
    ASSERT_TRUE(turn(input, "hello")) << log();
    ASSERT_TRUE(wait_end(input)) << log();
    const auto calls = plugins.server().calls();
    std::vector<std::string> listed;
    // The fake service lives through both rounds, so the scan begins at the count taken before
    // this round's server started.
    for (size_t i = before; i < calls.size(); ++i) {
      if (calls[i].path != "/velmora.plugins.v1.Plugins/List") continue;
      auto request = dovek_formats::protobuf::decode<dovek_plugins_protocol::v1::ListRequest>(calls[i].message());
      ASSERT_TRUE(request);
      // A request that names no organization is recorded as "none", which matches neither expected
      // value and so fails the check instead of passing unseen.
      listed.push_back(request->organization_id.value_or("none"));
    }
    // The load's prewarm (or the turn's discovery, when it came first), and the warm-up's check
    // when it came before the turn ended.
    ASSERT_FALSE(listed.empty()) << log();
    // The number of listings depends on timing, so it isn't fixed; whatever was listed must name
    // the one organization.
    for (const auto& organization : listed) EXPECT_EQ(organization, chosen.value_or("team-a"));
  }
}

}  // namespace
}  // namespace velmora::cmd::app_server
