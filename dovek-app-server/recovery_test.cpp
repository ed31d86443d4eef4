/*
 * Tests the recovery file, the texts and warnings built from it, and the reopening of sessions.
 * The file tests write to a temporary home, call take and check what is returned, logged and left
 * on disk. The reopening tests swap the server for FakeServer: a rule set by the test answers each
 * request, and the recorded requests show what was sent on which connection. Each such test must
 * write the file and set the rule before it calls reopen, which blocks until all entries are done.
 * The last test runs the same path against a real Server.
 */
#include "dovek-app-server/recovery.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "config/paths.h"
#include "dovek-app-server/state.h"
#include "formats/uuid.h"
#include "log/log.h"
#include "testing/temp_home.h"
#include "testing/unreadable_file.h"

namespace dovek_app_server::recovery {
namespace {

class RecoveryFile : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  // Spelled out here instead of taken from the code under test, so a change of the file's place or
  // name fails these tests.
  std::filesystem::path file() const { return state_root() / "app-server" / "recovery.json"; }
  // Goes round write to place bytes that it would never produce. Binary mode keeps them exactly as
  // given, NUL and broken UTF-8 included.
  void put(std::string_view bytes) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  // Copies out only the Warn events, so a test that uses it says nothing about other levels.
  static std::vector<dovek_log::Event> warnings(const dovek_log::Capture& c) {
    std::vector<dovek_log::Event> out;
    for (auto& e : c.events())
      if (e.level == dovek_log::Level::Warn) out.push_back(e);
    return out;
  }
};

TEST_F(RecoveryFile, WrittenCompactPrivateAndTakenOnce) {
  // The two entries have opposite flags, so swapped keys would show, and one process name holds
  // quotes, which the text must escape.
  std::vector<Recovered> sessions = {
      {.session_id = "s-1", .interrupted = true, .goal = false, .stopped_processes = {"npm run dev", "say \"hi\""}},
      {.session_id = "s-2", .interrupted = false, .goal = true, .stopped_processes = {}},
  };
  ASSERT_TRUE(write(paths(), sessions));
  EXPECT_EQ(dovek_testing::read_file(file()),
            R"({"sessions":[{"sessionId":"s-1","interrupted":true,"goal":false,"stoppedProcesses":["npm run dev",)"
            R"("say \"hi\""]},{"sessionId":"s-2","interrupted":false,"goal":true,"stoppedProcesses":[]}]})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  dovek_log::Capture log;
  EXPECT_EQ(take(paths()), sessions);
  EXPECT_FALSE(std::filesystem::exists(file()));
  // The first take deleted the file, so the second finds none, and a missing file gives no
  // warning.
  EXPECT_EQ(take(paths()), std::nullopt);
  EXPECT_TRUE(warnings(log).empty());
}

TEST_F(RecoveryFile, EmptyListIsWrittenAndTakenAsNoSessions) {
  ASSERT_TRUE(write(paths(), {}));
  EXPECT_EQ(dovek_testing::read_file(file()), R"({"sessions":[]})");
  // An empty vector, not nullopt: a file that lists no sessions differs from no file.
  EXPECT_EQ(take(paths()), std::vector<Recovered>{});
}

TEST_F(RecoveryFile, MissingFileTakesNothingSilently) {
  dovek_log::Capture log;
  EXPECT_EQ(take(paths()), std::nullopt);
  // Looks at all events, not just warnings, since a start without a recovery file is the normal
  // case.
  EXPECT_TRUE(log.events().empty());
}

// The file goes before it is parsed: an unreadable one is warned about once and never again.
TEST_F(RecoveryFile, UnreadableFileIsDeletedAndWarned) {
  // The entry is complete and valid except for the extra key "note", so that key is the only
  // reason for the refusal.
  put(R"({"sessions":[{"sessionId":"s","interrupted":true,"goal":false,"stoppedProcesses":[],"note":"x"}]})");
  dovek_log::Capture log;
  EXPECT_EQ(take(paths()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
  auto w = warnings(log);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].target, "dovek_app_server::recovery");
  EXPECT_EQ(w[0].message, "the update's recovery file is unreadable");
  ASSERT_EQ(w[0].fields.size(), 1u);
  EXPECT_EQ(w[0].fields[0].first, "error");
  EXPECT_NE(w[0].fields[0].second.find("unknown field `note`"), std::string::npos) << w[0].fields[0].second;
  EXPECT_EQ(take(paths()), std::nullopt);
  // Still the one warning from the first take: the second found no file and added nothing.
  EXPECT_EQ(warnings(log).size(), 1u);
}

// Bytes that are no recovery record go as a file that breaks a rule does.
TEST_F(RecoveryFile, DamagedBytesAreDeletedAndWarned) {
  using namespace std::string_literals;
  // The valid rest of an entry, so that in the cases using it the damage lies in the session id
  // alone.
  const std::string entry = R"("interrupted":true,"goal":false,"stoppedProcesses":[])";
  struct Case {
    std::string bytes;
    std::string_view error;
  };
  // The byte C3 opens a two-byte UTF-8 sequence, but a quote follows it. The s suffix keeps the
  // NUL bytes, where a plain literal would be cut at the first one. The object {"sessions":[]} has
  // 15 characters, so the NUL after it is reported at column 16.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"sessions\":[{\"sessionId\":\"s\xc3\"," + entry + "}]}", "invalid unicode code point"},
      {"{\"sessions\":[{\"sessionId\":\"s\0\","s + entry + "}]}", "control character"},
      {"{\"sessions\":[]}\0"s, "trailing characters at line 1 column 16"},
      {R"({"version":2,"sessions":[]})", "unknown field `version`"},
  };
  for (const auto& c : cases) {
    put(c.bytes);
    // A new capture for each case, so the count of one below belongs to this case alone.
    dovek_log::Capture log;
    EXPECT_EQ(take(paths()), std::nullopt) << c.bytes;
    EXPECT_FALSE(std::filesystem::exists(file())) << c.bytes;
    auto w = warnings(log);
    ASSERT_EQ(w.size(), 1u) << c.bytes;
    EXPECT_EQ(w[0].message, "the update's recovery file is unreadable");
    EXPECT_NE(w[0].fields.at(0).second.find(c.error), std::string::npos) << w[0].fields.at(0).second;
  }
}

// What is no small regular file is not read: nothing is recovered or logged, and it stays.
TEST_F(RecoveryFile, WhatIsNoSmallRegularFileIsLeftAlone) {
  using dovek_testing::Unreadable;
  for (Unreadable kind : {Unreadable::Fifo, Unreadable::LinkToDevZero, Unreadable::Sparse}) {
    // The size handed over is one byte above the cap, just enough for a regular file to be
    // refused.
    dovek_testing::UnreadableFile in_place(file(), kind, state::kMaxRecordBytes + 1);
    dovek_log::Capture log;
    EXPECT_EQ(take(paths()), std::nullopt) << name_of(kind);
    EXPECT_TRUE(log.events().empty()) << name_of(kind);
    // symlink_status looks at the entry itself and does not follow a link, so this checks that the
    // link is still there, not its target.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file()))) << name_of(kind);
  }
  std::string largest = R"({"sessions":[]})";
  // Padded with spaces to exactly the cap. Space after the object is allowed, so this proves that
  // a file of the full size is still read.
  largest.resize(state::kMaxRecordBytes, ' ');
  put(largest);
  EXPECT_EQ(take(paths()), std::vector<Recovered>{});
}

TEST(RecoveryRecord, StrictReading) {
  const std::string entry = R"("sessionId":"s","interrupted":true,"goal":false,"stoppedProcesses":["a"])";
  struct Case {
    std::string text;
    bool reads;
  };
  // The first three cases show what is free: an empty list, whitespace, and the order of keys. The
  // refused ones each break a rule: an unknown or repeated key, a key in the wrong case, a number,
  // string or null for a bool, a missing key, a number among the process names, the wrong outer
  // shape, a second value after the object, or no text at all.
  const Case cases[] = {
      {R"({"sessions":[]})", true},
      {R"( { "sessions" : [ {)" + entry + "} ] }\n ", true},
      {R"({"sessions":[{"stoppedProcesses":["a"],"goal":false,"interrupted":true,"sessionId":"s"}]})", true},
      {R"({"sessions":[{)" + entry + R"(,"note":1}]})", false},
      {R"({"sessions":[],"version":1})", false},
      {R"({"sessions":[],"sessions":[]})", false},
      {R"({"sessions":[{"SessionId":"s","interrupted":true,"goal":false,"stoppedProcesses":[]}]})", false},
      {R"({"sessions":[{"sessionId":"s","interrupted":1,"goal":false,"stoppedProcesses":[]}]})", false},
      {R"({"sessions":[{"sessionId":"s","interrupted":"true","goal":false,"stoppedProcesses":[]}]})", false},
      {R"({"sessions":[{"sessionId":"s","interrupted":null,"goal":false,"stoppedProcesses":[]}]})", false},
      {R"({"sessions":[{"sessionId":"s","interrupted":true,"stoppedProcesses":[]}]})", false},
      {R"({"sessions":[{"sessionId":"s","interrupted":true,"goal":false,"stoppedProcesses":[1]}]})", false},
      {R"({})", false},
      {R"([])", false},
      {R"({"sessions":[]} {})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Recovery::from_json(c.text).has_value(), c.reads) << c.text;
}

TEST(RecoveryContinuation, NamesTheStoppedProcesses) {
  const std::string sentence =
      "The Dovek daemon restarted for a Velmora update while you were working on this. Continue where you left off.";
  // The sentence is repeated here, not taken from the code, so a change of wording must be made in
  // both places, and in this length.
  EXPECT_EQ(sentence.size(), 108u);
  EXPECT_EQ(continuation({}), sentence);
  EXPECT_EQ(continuation({"a"}),
            sentence + " The restart stopped these background processes: `a`. Start any you still need again.");
  EXPECT_EQ(continuation({"a", "b"}),
            sentence + " The restart stopped these background processes: `a`, `b`. Start any you still need again.");
}

TEST(RecoveryWarnings, FieldsInOrder) {
  dovek_log::Capture log;
  warn_unrecovered("s-1", std::nullopt);
  warn_unrecovered("s-1", "the session did not open");
  warn_goal_paused(std::nullopt);
  warn_goal_paused("refused");
  auto events = log.events();
  // Four calls but three events, because warn_unrecovered logs nothing when it gets no error.
  ASSERT_EQ(events.size(), 3u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events[0].message, "a session did not carry over the update");
  EXPECT_EQ(events[0].fields, (Fields{{"session_id", "s-1"}, {"error", "the session did not open"}}));
  EXPECT_EQ(events[1].message, "a paused goal did not resume after the update");
  EXPECT_EQ(events[1].fields, (Fields{{"error", "no answer"}}));
  EXPECT_EQ(events[2].fields, (Fields{{"error", "refused"}}));
  for (auto& e : events) EXPECT_EQ(e.target, "dovek_app_server::recovery");
}

}  // namespace
}  // namespace dovek_app_server::recovery

namespace dovek_app_server::recovery {
namespace {

using dovek_protocol::v1::ErrorCode;
using dovek_protocol::v1::Request;
using dovek_protocol::v1::Response;

// The server side of the reopening's connections: answers each request from a rule and keeps
// what it was sent.
struct FakeServer {
  struct Sent {
    int connection;
    Request request;
  };
  // Must be set before a request is sent: calling an empty std::function throws.
  std::function<Answer(const Request&)> rule;
  // Holds the requests of all connections in the order they were sent; the connection number tells
  // them apart.
  std::vector<Sent> sent;
  int connections = 0;
  int disconnects = 0;

  // The method numbers sent on one connection, in order, so a test can compare the whole exchange
  // at once.
  std::vector<uint32_t> methods(int connection) const {
    std::vector<uint32_t> out;
    for (const auto& s : sent)
      if (s.connection == connection) out.push_back(s.request.method.number());
    return out;
  }
};

// Keeps a reference to the FakeServer, which is a member of the fixture and so outlives the
// connections made during reopen.
class FakeConnection final : public Connection {
 public:
  FakeConnection(FakeServer& s, int n) : s_(s), n_(n) {}
  dovek_async::Async<Answer> send_request(Request request) override {
    // Recorded before the rule runs, so refused requests are kept as well.
    s_.sent.push_back({n_, request});
    co_return s_.rule(request);
  }
  dovek_async::Async<void> disconnect() override {
    ++s_.disconnects;
    co_return;
  }

 private:
  FakeServer& s_;
  int n_;
};

// A goal_status of 0 leaves the settings unset, so the thread has no goal at all. Any other number
// is stored as the goal's status.
Answer thread_answer(std::string thread_id, int32_t goal_status = 0) {
  Response r;
  auto& t = r.set_thread_info();
  t.thread_id = std::move(thread_id);
  if (goal_status) t.settings.emplace().goal.emplace().status = dovek_protocol::v1::GoalStatus{goal_status};
  return r;
}
// A reply without thread info: enough for the initialize, goal and turn requests, but as the
// answer to a resume it means that the session did not open.
Answer ok_answer() {
  Response r;
  r.set_accepted();
  return r;
}
Answer refused(ErrorCode code, std::string message) {
  return std::unexpected(ErrorReply{.code = code, .message = std::move(message)});
}

class Reopening : public RecoveryFile {
 protected:
  // Runs the whole reopening and returns only when it has ended, so the test can then read the
  // server's fields. The default pause of 5 ms keeps retries quick, while the 60 s deadline is far
  // enough off not to cut them short.
  void reopen(ReopenTiming timing = {.turn_deadline = std::chrono::seconds(60),
                                     .turn_retry = std::chrono::milliseconds(5)}) {
    dovek_async::Runtime rt(1, 1);
    dovek_async::block_on(
        rt.executor(), reopen_sessions(
                           paths(), rt.blocking_executor(),
                           [this] { return std::make_unique<FakeConnection>(server, server.connections++); }, timing));
  }
  // Kept for the whole test, so its counts add up over several calls of reopen.
  FakeServer server;
};

constexpr uint32_t kInit = Request::kInitializeRequest;
constexpr uint32_t kResume = Request::kThreadResumeRequest;
constexpr uint32_t kGoal = Request::kThreadGoalRequest;
constexpr uint32_t kTurn = Request::kTurnStartRequest;

// After an upgrade stop mid-turn the next start resumes the saved session by its id, continues
// the turn, and a second start finds nothing to do.
TEST_F(Reopening, InterruptedSessionResumedBySavedIdAndContinuedOnce) {
  ASSERT_TRUE(write(
      paths(), {{.session_id = "saved-1", .interrupted = true, .goal = true, .stopped_processes = {"npm run dev"}}}));
  // The first two turn requests find 2 and 1 here and are refused as busy; the third finds 0 and
  // is accepted. That gives the three kTurn entries expected below.
  int conflicts = 2;
  server.rule = [&](const Request& r) -> Answer {
    if (r.initialize_request()) return ok_answer();
    if (r.thread_resume_request()) return thread_answer("thread-9", /*goal_status=*/2);
    if (r.thread_goal_request()) return ok_answer();
    if (conflicts-- > 0) return refused(ErrorCode::Conflict, "busy");
    return ok_answer();
  };
  dovek_log::Capture log;
  reopen();
  // The goal is resumed first, then the continuation is sent.
  EXPECT_EQ(server.methods(0), (std::vector<uint32_t>{kInit, kResume, kGoal, kTurn, kTurn, kTurn}));
  const auto& init = *server.sent[0].request.initialize_request();
  EXPECT_FALSE(init.client.has_value());
  EXPECT_FALSE(init.interactive);
  const auto& resume = *server.sent[1].request.thread_resume_request();
  // The resume names the saved id, while the goal and the turn name thread-9, the id from the
  // resume's answer.
  EXPECT_EQ(resume.session_id, "saved-1");
  EXPECT_FALSE(resume.cwd || resume.viewer_token || resume.backend);
  EXPECT_EQ(server.sent[2].request.thread_goal_request()->thread_id, "thread-9");
  EXPECT_EQ(server.sent[2].request.thread_goal_request()->action.number(),
            dovek_protocol::v1::ThreadGoalRequest::kResume);
  const auto& turn = *server.sent[3].request.turn_start_request();
  EXPECT_EQ(turn.thread_id, "thread-9");
  ASSERT_TRUE(turn.input);
  EXPECT_TRUE(dovek_formats::is_canonical_uuid(turn.input->id));
  EXPECT_EQ(turn.input->text, continuation({"npm run dev"}));
  // The retries send the same turn, input id included.
  EXPECT_EQ(server.sent[5].request.turn_start_request()->input->id, turn.input->id);
  // Request ids run from 1 to 6 across the one connection; a retry gets a new id although its turn
  // is the same.
  for (size_t i = 0; i < server.sent.size(); ++i) EXPECT_EQ(server.sent[i].request.id, i + 1);
  EXPECT_EQ(server.disconnects, 1);
  EXPECT_TRUE(warnings(log).empty());
  EXPECT_FALSE(std::filesystem::exists(file()));

  reopen();
  // Still 1: the first run removed the file, so the second never asked for a connection.
  EXPECT_EQ(server.connections, 1);
}

TEST_F(Reopening, EachEntryOnItsOwnConnectionAndFailuresLogged) {
  // Connections 0 to 4 belong to these entries in this order. Each takes another path: a refused
  // resume, nothing to do after the resume, a reply without a thread, a refused goal and turn, and
  // a goal that cannot go on.
  ASSERT_TRUE(
      write(paths(), {{.session_id = "gone", .interrupted = true, .goal = false, .stopped_processes = {}},
                      {.session_id = "plain", .interrupted = false, .goal = false, .stopped_processes = {}},
                      {.session_id = "odd", .interrupted = false, .goal = false, .stopped_processes = {}},
                      {.session_id = "refused", .interrupted = true, .goal = true, .stopped_processes = {}},
                      {.session_id = "done-goal", .interrupted = false, .goal = true, .stopped_processes = {}}}));
  server.rule = [&](const Request& r) -> Answer {
    if (r.initialize_request()) return ok_answer();
    if (const auto* resume = r.thread_resume_request()) {
      if (resume->session_id == "gone") return refused(ErrorCode::NotFound, "That session no longer exists");
      if (resume->session_id == "odd") return ok_answer();
      // Status 6 lies outside the range that can go on, so no goal request follows although the
      // entry asks for one.
      if (resume->session_id == "done-goal") return thread_answer("t-done", /*goal_status=*/6);
      // "plain" gets a thread with a goal that could go on as well, but its own goal flag is
      // false, so nothing is sent for it.
      return thread_answer("t-" + resume->session_id, /*goal_status=*/1);
    }
    // An empty message is what the warnings below show as "no answer".
    if (r.thread_goal_request()) return refused(ErrorCode::Internal, "");
    // Not a Conflict, so the turn is sent once and not tried again.
    return refused(ErrorCode::InvalidParams, "");
  };
  dovek_log::Capture log;
  reopen();
  EXPECT_EQ(server.connections, 5);
  EXPECT_EQ(server.disconnects, 5);
  EXPECT_EQ(server.methods(0), (std::vector<uint32_t>{kInit, kResume}));
  EXPECT_EQ(server.methods(1), (std::vector<uint32_t>{kInit, kResume}));
  EXPECT_EQ(server.methods(2), (std::vector<uint32_t>{kInit, kResume}));
  EXPECT_EQ(server.methods(3), (std::vector<uint32_t>{kInit, kResume, kGoal, kTurn}));
  EXPECT_EQ(server.methods(4), (std::vector<uint32_t>{kInit, kResume}));
  using Fields = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::pair<std::string, Fields>> got;
  for (auto& e : warnings(log)) got.emplace_back(e.message, e.fields);
  // "plain" and "done-goal" leave no warning. "refused" leaves two: the goal's, logged during the
  // attempt, then the session's, logged after its disconnect.
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, Fields>>{
          {"a session did not carry over the update",
           {{"session_id", "gone"}, {"error", "That session no longer exists"}}},
          {"a session did not carry over the update", {{"session_id", "odd"}, {"error", "the session did not open"}}},
          {"a paused goal did not resume after the update", {{"error", "no answer"}}},
          {"a session did not carry over the update", {{"session_id", "refused"}, {"error", "no answer"}}},
      }));
}

TEST_F(Reopening, ContinuationGivenUpAtTheDeadline) {
  ASSERT_TRUE(write(paths(), {{.session_id = "s", .interrupted = true, .goal = false, .stopped_processes = {}}}));
  server.rule = [&](const Request& r) -> Answer {
    if (r.turn_start_request()) return refused(ErrorCode::Conflict, "still busy");
    if (r.thread_resume_request()) return thread_answer("t");
    return ok_answer();
  };
  dovek_log::Capture log;
  reopen({.turn_deadline = std::chrono::milliseconds(30), .turn_retry = std::chrono::milliseconds(5)});
  // Initialize, resume and at least two turn requests. A deadline of 30 ms with pauses of 5 ms
  // leaves room for about six, but the check asks for less, as a pause can last longer than asked.
  EXPECT_GE(server.methods(0).size(), 4u);
  auto w = warnings(log);
  ASSERT_EQ(w.size(), 1u);
  // The second field is the error, after session_id: the text of the last refusal is the one
  // reported.
  EXPECT_EQ(w[0].fields[1].second, "still busy");
}

TEST(RecoveryAnswer, UnknownCodesReadAsUnspecified) {
  dovek_protocol::v1::Error e;
  // 42 is above 8, the highest code let through, so it must read as Unspecified, while Attachment
  // below keeps its value.
  e.code = static_cast<ErrorCode>(42);
  e.message = "m";
  EXPECT_EQ(error_reply(e).code, ErrorCode::Unspecified);
  e.code = ErrorCode::Attachment;
  EXPECT_EQ(error_reply(e).code, ErrorCode::Attachment);
  Response r;
  r.set_error() = e;
  EXPECT_EQ(answer_of(r).error().message, "m");
  EXPECT_EQ(answer_of(std::nullopt).error().message, "");
  // ok_answer gives an Answer, so it is dereferenced to get the plain Response that answer_of
  // takes.
  EXPECT_TRUE(answer_of(*ok_answer()));
}

}  // namespace
}  // namespace dovek_app_server::recovery

#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/server.h"

namespace dovek_app_server::recovery {
namespace {

// The reopening drives the running server as a client: an entry whose session is not on this
// machine is answered so by the resume, and logged as not carried over. A server reopens its
// sessions only once it has a credential, so this one has a signed-in account.
TEST_F(RecoveryFile, ReopeningGoesThroughTheServersOwnConnections) {
  // The entry is marked interrupted, yet no turn is expected: the refused resume ends the attempt
  // first, which leaves exactly one warning.
  ASSERT_TRUE(write(paths(), {{.session_id = "0a1b2c3d-0000-4000-8000-00000000aaaa",
                               .interrupted = true,
                               .goal = false,
                               .stopped_processes = {}}}));
  dovek_async::Runtime rt(2, 1);
  auto hub = hub::SessionHub::with_idle_timeout(std::chrono::seconds(60),
                                                std::make_shared<canvas_recovery::Handoff>(rt.blocking_executor()));
  auto credentials = std::make_shared<api::identity::test_support::FakeCredentials>();
  credentials->account = "acct";
  credentials->signed_in = "acct";
  auto server = server::Server::create(
      paths(), dovek_config::Config{}, credentials,
      server::Origin{.name = server::ServerName::from("t"), .hub = hub, .memory = nullptr, .remote = false},
      rt.blocking_executor());
  ASSERT_TRUE(server) << server.error().to_string();
  // Set up after the server was created, so that warnings from its creation are not counted below.
  dovek_log::Capture log;
  std::shared_ptr<server::Server> s = *server;
  // The lambda holds its own shared_ptr to the server, which hands one on to each connection made.
  dovek_async::block_on(rt.executor(), reopen_sessions(paths(), s->blocking(), [s] { return server_connection(s); }));
  auto w = warnings(log);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "a session did not carry over the update");
  // This text comes from the server's answer to the resume, which shows that the request reached
  // its real handler.
  EXPECT_EQ(w[0].fields[1].second, "That session isn't on this machine");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace dovek_app_server::recovery
