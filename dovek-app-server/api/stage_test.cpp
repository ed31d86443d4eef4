/*
 * Checks the stage listing against sessions placed in a test server's hub: numbered fakes for
 * paging and filtering, resumed transcripts for titles, and an external agent's session. Most
 * tests call list_stage through page(), with a summarizer of their own or none. One sends the
 * client's request instead, to cover the summarizer that the request path supplies.
 */
#include "dovek-app-server/api/stage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "dovek-app-server/api/connection_testing.h"
#include "dovek-app-server/backend/external/agent_testing.h"
#include "dovek-app-server/session_testing.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_app_server::api::stage {
namespace {

namespace v1 = dovek_protocol::v1;

// Pads the number to twelve digits so that text order is number order: 9 ends in 000000000009 and
// sorts before 000000000010. The buffer holds 36 characters and the terminator.
std::string session_id(int i) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return id;
}

class StageTest : public ::testing::Test {
 protected:
  // Puts the fake into the hub without a request. The default account is the one the test
  // connection lists for. Flags may be set on the returned session after the install, because the
  // listing reads them when it runs.
  std::shared_ptr<server_testing::FakeSession> load(int i, std::string account = "acct-x") {
    auto s =
        std::make_shared<server_testing::FakeSession>("thread-" + std::to_string(i), session_id(i), std::move(account));
    server.hub->install(s);
    return s;
  }
  // Runs the listing on the server's runtime and blocks the test thread until the reply is there.
  // A null summarizer leaves the summaries to live activity alone.
  [[nodiscard]] std::expected<v1::LiveSessionsResponse, v1::Error> page(std::optional<std::string> after,
                                                                        Summarize summarize = nullptr) {
    v1::LiveSessionsRequest request;
    request.after = std::move(after);
    return dovek_async::spawn(server.rt.executor(), list_stage(a.app, std::move(request), std::move(summarize))).wait();
  }
  static std::vector<std::string> ids(const v1::LiveSessionsResponse& r) {
    std::vector<std::string> out;
    for (const auto& s : r.sessions) out.push_back(s.thread->session_id);
    return out;
  }

  // The order of these members matters: the server is built on the directory and the connection on
  // the server, and they are destroyed in reverse.
  dovek_testing::TempDir dir;
  api_testing::Connections server{dir.path() / "state", dir.path()};
  api_testing::Connection a = server.connect();
};

// 51 listable sessions make a page of 50 and a page of one. Sessions 60, 61 and 62 each miss one
// condition: another account, a side conversation, a transient session. If one got through, the
// second page would hold more than session 51.
TEST_F(StageTest, PagesOfFiftyInSessionIdOrder) {
  // Loaded out of order, with sessions that never show.
  for (int i = 51; i >= 1; --i) load(i);
  load(60, "acct-y");
  load(61)->side = true;
  load(62)->transient = true;
  auto first = page(std::nullopt).value();
  ASSERT_EQ(first.sessions.size(), 50u);
  EXPECT_EQ(first.sessions.front().thread->session_id, session_id(1));
  EXPECT_EQ(first.next_cursor, session_id(50));
  auto second = page(first.next_cursor).value();
  EXPECT_EQ(ids(second), std::vector<std::string>{session_id(51)});
  EXPECT_FALSE(second.next_cursor);
  // The letter f sorts after the digit 0, so this cursor lies past every loaded id and the page is
  // empty without an error.
  EXPECT_TRUE(page("ffffffff").value().sessions.empty());
}

// Covers both edges without a cursor: an empty hub, and a page that is full with nothing behind
// it.
TEST_F(StageTest, ExactlyFiftyHaveNoCursor) {
  EXPECT_TRUE(page(std::nullopt).value().sessions.empty());
  for (int i = 1; i <= 50; ++i) load(i);
  auto all = page(std::nullopt).value();
  EXPECT_EQ(all.sessions.size(), 50u);
  EXPECT_FALSE(all.next_cursor);
}

TEST_F(StageTest, SummaryWorkAndTitle) {
  auto busy = load(1);
  // Makes the fake report a running turn as the work that keeps it loaded.
  busy->working = true;
  auto listed = page(std::nullopt).value();
  ASSERT_EQ(listed.sessions.size(), 1u);
  EXPECT_EQ(listed.sessions[0].title, kDefaultTitle);
  EXPECT_EQ(listed.sessions[0].work, std::vector<dovek_protocol::v1::WorkKind>{dovek_protocol::v1::WorkKind::Turn});
  EXPECT_EQ(listed.sessions[0].thread->thread_id, "thread-1");
}

// A loaded own-engine session with a saved transcript takes its title and recency from it.
TEST_F(StageTest, SavedTranscriptGivesTheTitle) {
  const std::string saved = "0a1b2c3d-0000-4000-8000-000000000007";
  server_testing::write_transcript(dir.path() / "state", saved, dir.path(), 5);
  // Resuming loads the session into the hub, which the listing needs, since it does not look for
  // transcripts of sessions that are not loaded.
  ASSERT_FALSE(server.resume(a, saved).empty());
  std::vector<std::string> asked;
  auto summarize = [&asked](const std::filesystem::path& transcript,
                            const std::string& account) -> std::optional<TranscriptSummary> {
    // Notes each call, so the test can check that the summarizer ran once, with this transcript
    // and the listing account.
    asked.push_back(transcript.filename().string() + " " + account);
    return TranscriptSummary{.title = "Saved title", .recency_at_unix_ms = 1234};
  };
  auto listed = page(std::nullopt, summarize).value();
  ASSERT_EQ(listed.sessions.size(), 1u);
  EXPECT_EQ(listed.sessions[0].title, "Saved title");
  // The listing takes the later of the live and saved times; no turn ran here, so the saved 1234
  // stands.
  EXPECT_EQ(listed.sessions[0].recency_at_unix_ms, 1234);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].ends_with(saved + ".jsonl acct-x")) << asked[0];
  // No summary is not a failure: the session stays listed and falls back to the default title.
  auto failing = [](const std::filesystem::path&, const std::string&) -> std::optional<TranscriptSummary> {
    return std::nullopt;
  };
  EXPECT_EQ(page(std::nullopt, failing).value().sessions[0].title, kDefaultTitle);
}

// The request as a client sends it reads the saved transcript: a reloaded session is listed
// with its first question, not as a new session.
TEST_F(StageTest, TheRequestListsALoadedSessionByItsTranscript) {
  const std::string saved = "0a1b2c3d-0000-4000-8000-000000000008";
  server_testing::write_transcript(dir.path() / "state", saved, dir.path(), 5);
  ASSERT_FALSE(server.resume(a, saved).empty());
  v1::Request request;
  request.id = 9;
  request.set_live_sessions_request();
  // No summarizer is handed in here, so a title taken from the transcript shows that the request
  // path brings its own.
  auto reply = server.call(a.app, std::move(request));
  ASSERT_TRUE(reply.live_sessions_response()) << api_testing::Connections::failure(reply);
  ASSERT_EQ(reply.live_sessions_response()->sessions.size(), 1u);
  EXPECT_EQ(reply.live_sessions_response()->sessions[0].title, "question 1");
}

// A thread an external agent runs is listed as it is now and titled from its transcript.
TEST_F(StageTest, AnExternalAgentsThreadIsListedFromItsTranscript) {
  namespace ext = backend::external;
  auto agent = std::make_shared<ext::agent_testing::FakeAgent>(ext::ExternalAgent::Codex);
  // A real external session around a fake agent; its real writer gives it a transcript path for
  // the listing to pass on.
  auto session =
      ext::ExternalSession::create({.agent = agent,
                                    .writer = dovek_session_store::writer::SessionWriter::create_for_model_target(
                                                  dovek_config::paths::Paths::from_root(dir.path() / "state").value(),
                                                  "external", "model-a", dir.path())
                                                  .value(),
                                    .root = std::nullopt,
                                    .account = "acct-x",
                                    .input_ids = {},
                                    .outbox = nullptr,
                                    .credentials = nullptr,
                                    .ex = server.rt.executor(),
                                    .blocking = server.rt.blocking_executor()});
  server.hub->install(session);
  std::vector<std::filesystem::path> asked;
  auto summarize = [&asked](const std::filesystem::path& transcript,
                            const std::string&) -> std::optional<TranscriptSummary> {
    asked.push_back(transcript);
    return TranscriptSummary{.title = "Native title", .recency_at_unix_ms = 1234};
  };
  auto listed = page(std::nullopt, summarize).value();
  ASSERT_EQ(listed.sessions.size(), 1u);
  EXPECT_EQ(listed.sessions[0].title, "Native title");
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{session->transcript_path()});
  const auto& thread = listed.sessions[0].thread;
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->cwd, dir.path().string());
  ASSERT_TRUE(thread->settings);
  EXPECT_EQ(thread->settings->model, "model-a");
  EXPECT_EQ(thread->settings->backend, v1::Backend::Codex);
  // Closed while the runtime is still running, because the session was given that runtime's
  // executors.
  dovek_async::block_on(server.rt.executor(), session->close());
}

// The exception is thrown on the blocking pool and comes back through the await. Unlike a missing
// summary, it fails the whole page, and its text becomes the error message.
TEST_F(StageTest, ASummaryThatFailsIsTheReply) {
  const std::string saved = "0a1b2c3d-0000-4000-8000-000000000009";
  server_testing::write_transcript(dir.path() / "state", saved, dir.path(), 5);
  ASSERT_FALSE(server.resume(a, saved).empty());
  auto throwing = [](const std::filesystem::path&, const std::string&) -> std::optional<TranscriptSummary> {
    throw std::runtime_error("summary broke");
  };
  auto listed = page(std::nullopt, throwing);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(listed.error().message, "summary broke");
}

}  // namespace
}  // namespace dovek_app_server::api::stage
