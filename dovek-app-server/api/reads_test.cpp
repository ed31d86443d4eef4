/*
 * Exercises the reads through real requests: a test connects as some account, resumes or installs
 * a session, sends a request and checks either the typed reply or the failure text, a code
 * followed by its message. The fixture keeps one long and one short saved transcript in a
 * temporary home that the server uses as its root. The tests that need a running turn build their
 * own server around a model that answers slowly, so there is time to read while the turn runs. The
 * lock tests go below the requests: they take the conversation hold themselves and watch what a
 * waiting read does when it is released or the session closes. A resume or a started turn has to
 * come before a read by thread id, except where a test records a saved session as held elsewhere.
 */
#include "dovek-app-server/api/reads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "async/runtime.h"
#include "config/config.h"
#include "dovek-app-server/api/connection_testing.h"
#include "dovek-app-server/backend/external/agent_testing.h"
#include "dovek-app-server/history.h"
#include "dovek-app-server/live/loop_hold_testing.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/subscribe_testing.h"
#include "dovek-core/session/chat_session.h"
#include "formats/protobuf.h"
#include "session-store/image.h"
#include "session-store/writer.h"
#include "testing/block_on.h"
#include "testing/http_server.h"
#include "testing/images.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::api::reads {
namespace {

namespace v1 = dovek_protocol::v1;

// The fixture gives this session the owner acct-x. The tests of a running turn write a transcript
// under the same id in a temporary directory of their own and name no owner.
constexpr const char* kSaved = "0a1b2c3d-0000-4000-8000-000000000002";
// 300000 / 65536 is about 4.6, so the encoded item takes five chunks: four that name a next offset
// and a last one that does not.
constexpr size_t kLargeReply = 300000;  // past the 256 KiB of one page: read in 64 KiB chunks
constexpr const char* kLocalSaved = "0a1b2c3d-0000-4000-8000-000000000003";  // made without an account

// Names `owner` as the owner in the transcript's header.
void set_owner(const std::filesystem::path& transcript, std::string_view id, std::string_view owner) {
  // The whole file is read before the stream below truncates it, so the records after the header
  // survive the rewrite.
  std::string text = dovek_testing::read_file(transcript);
  std::string key = std::string(R"("id":")") + std::string(id) + "\",";
  // Only the first match is changed. The id must be there in exactly this spelling, with a comma
  // after it: otherwise find gives npos and replace throws std::out_of_range.
  text.replace(text.find(key), key.size(), key + R"("owner_account_id":")" + std::string(owner) + "\",");
  std::ofstream(transcript, std::ios::binary | std::ios::trunc) << text;
}

// Both arguments go into the JSON as they are, so they must hold no quotes, backslashes or line
// breaks. The closing newline matters because a transcript is one record a line.
std::string tool_result_line(std::string_view call, std::string_view content) {
  return std::string(R"({"turn_id":"00000000-0000-4000-8000-000000000099","ts":"2026-03-01T10:00:02Z",)") +
         R"("kind":"tool_result","data":{"call_id":")" + std::string(call) + R"(","content":")" + std::string(content) +
         R"(","images":[],"is_error":false,"committed_changes":[]}})" + "\n";
}

// The source behind a pointer: a task's result is copied out, and the permit cannot be.
dovek_async::Async<std::shared_ptr<std::expected<HistorySource, v1::Error>>> shared_source(
    std::shared_ptr<const live::LiveSession> session) {
  auto op = read_history(std::move(session));
  co_return std::make_shared<std::expected<HistorySource, v1::Error>>(co_await std::move(op));
}

// Connections made with the defaults are signed in as acct-x, the owner of kSaved, so a plain
// connect and resume may read it. Tests of a refusal change the account or the interactive flag.
class ReadsTest : public ::testing::Test {
 protected:
  using Conn = api_testing::Connection;
  ReadsTest() {
    // The argument 9 yields eight history items here; the large reply and the tool result appended
    // below become items 8 and 9, counted from zero.
    transcript = server_testing::write_transcript(root(), kSaved, dir.path(), 9);
    // A large reply, split over several pages of the wire.
    std::ofstream(transcript, std::ios::app | std::ios::binary)
        << R"({"turn_id":"00000000-0000-4000-8000-000000000005","ts":"2026-03-01T10:00:01Z","kind":"assistant",)"
        << R"("data":{"text":")" << std::string(kLargeReply, 'r') << R"(","tool_calls":[]}})"
        << "\n"
        << tool_result_line("c1", "listing");
    set_owner(transcript, kSaved, "acct-x");
    // No set_owner here: the header keeps no account, as for a session made while nobody was
    // signed in.
    local_transcript = server_testing::write_transcript(root(), kLocalSaved, dir.path(), 3);
  }
  std::filesystem::path root() const { return dir.path() / "state"; }
  // No account with `interactive` true stands for the local user, who may read sessions owned by
  // "local:local"; no account with it false stands for nobody, and is refused even those.
  Conn connect(std::optional<std::string> account = "acct-x", bool interactive = true) {
    return server.connect(std::move(account), interactive);
  }
  v1::Response call(const std::shared_ptr<AppServer>& app, v1::Request request) {
    return server.call(app, std::move(request));
  }
  std::string resume(const Conn& c) {
    auto thread = server.resume(c, kSaved);
    // A fatal assertion needs a function that returns void, so this one only records the failure
    // and the caller goes on with an empty thread id.
    EXPECT_FALSE(thread.empty());
    return thread;
  }
  // Without a record the read starts at the beginning of the history. The offset counts bytes
  // inside the encoded item of that one record, not inside the transcript.
  v1::Response history(const Conn& c, std::string thread, std::optional<uint64_t> record, uint64_t offset = 0) {
    v1::Request r;
    r.id = 3;
    auto& h = r.set_history_read_request();
    h.thread_id = std::move(thread);
    h.record = record;
    h.offset = offset;
    return call(c.app, std::move(r));
  }
  // Gives "ok" for a reply that is no error, otherwise the code, a space and the message, so one
  // string comparison checks both.
  static std::string failure(const v1::Response& r) { return api_testing::Connections::failure(r); }
  // Every item of the thread, page by page as a client reads them.
  std::vector<v1::HistoryItem> read_all(const Conn& c, const std::string& thread, size_t* chunked = nullptr) {
    std::vector<v1::HistoryItem> out;
    std::optional<uint64_t> record;
    // Each round reads one record to its end and then moves to the next one named. The bound turns
    // a server that keeps naming a next record into a short or wrong list instead of an endless
    // test.
    for (int guard = 0; guard < 100; ++guard) {
      std::string encoded;
      uint64_t offset = 0;
      v1::HistoryReadResponse page;
      for (;;) {
        // While chunks of one record are read, `record` stays the same and only `offset` moves;
        // the next round starts again at offset 0.
        auto reply = history(c, thread, record, offset);
        EXPECT_TRUE(reply.history_read_response()) << failure(reply);
        if (!reply.history_read_response()) return out;
        page = *reply.history_read_response();
        // A reply without a page is a history with nothing to show. It ends the inner loop, and
        // with no next record the outer one as well.
        if (!page.page) break;
        encoded += page.page->content;
        if (!page.page->next_offset) break;
        // Counts the chunks that point at another one, so an item sent in one piece adds nothing
        // and one sent in five adds four.
        if (chunked) ++*chunked;
        offset = *page.page->next_offset;
      }
      // Chunks are cut by size, not at protobuf field borders, so decoding has to wait until the
      // pieces are joined.
      if (page.page) out.push_back(dovek_formats::protobuf::decode<v1::HistoryItem>(encoded).value());
      // The whole items that came along follow the paged one in the history, so they are added
      // after it. `page` is the last reply by now: its following items and next record are the
      // ones that count.
      for (auto& f : page.following) out.push_back(std::move(f));
      if (!page.next_record) return out;
      record = page.next_record;
    }
    return out;
  }

  // Must stay above `server`: members are initialized in the order they are declared, and root()
  // reads `dir`. Destruction runs the other way, so the server goes before its directory does.
  dovek_testing::TempDir dir;
  api_testing::Connections server{root(), dir.path()};
  std::filesystem::path transcript, local_transcript;
};

TEST_F(ReadsTest, HistoryOfALoadedSessionInPages) {
  auto a = connect();
  auto thread = resume(a);
  size_t chunked = 0;
  auto items = read_all(a, thread, &chunked);
  EXPECT_EQ(chunked, 4u);  // the large reply's first four chunks pointed at the next
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0].user_message()->text, "question 1");
  EXPECT_EQ(items[8].assistant_message()->text, std::string(kLargeReply, 'r'));
  EXPECT_EQ(items[9].tool_result()->content, "listing");

  EXPECT_EQ(failure(history(a, "another-thread", std::nullopt)), "3 thread is not installed");
  // The 1 is the record and the offset stays 0: no record begins there, and the refusal has the
  // same words as one for a bad offset.
  EXPECT_EQ(failure(history(a, thread, 1)), "3 content offset must be a boundary within the content");
}

// The connection keeps the item of the record whose chunks it reads until the last one was sent.
TEST_F(ReadsTest, AConnectionKeepsTheItemWhoseChunksItReads) {
  auto a = connect();
  auto thread = resume(a);
  std::optional<uint64_t> record;
  // Looks for the first record that needs more than one chunk by following next_record with offset
  // 0. That leaves the connection in the middle of the large reply, with its first chunk sent.
  for (int guard = 0; guard < 10; ++guard) {
    auto reply = history(a, thread, record);
    ASSERT_TRUE(reply.history_read_response()) << failure(reply);
    const auto& page = *reply.history_read_response();
    if (page.page && page.page->next_offset) {
      record = page.record;
      break;
    }
    ASSERT_TRUE(page.next_record);
    record = page.next_record;
  }
  // Bound to the connection's own slot, so the later checks see it change as further reads are
  // served.
  const auto& kept = a.app->kept_history_item();
  ASSERT_TRUE(kept->get());
  EXPECT_EQ(kept->get()->record, *record);
  // Offset 0 was read by the search above, so this goes on with 65536, 131072, 196608 and 262144.
  // The fourth read sends the rest of the item, which empties the slot and ends the loop. Were the
  // slot never emptied, the offsets would run past the content and the assertion would stop the
  // test.
  for (uint64_t offset = history::kChunkBytes; kept->get(); offset += history::kChunkBytes)
    ASSERT_TRUE(history(a, thread, record, offset).history_read_response());
  EXPECT_EQ(kept->get(), nullptr);
}

TEST_F(ReadsTest, ToolResultReads) {
  auto a = connect();
  auto thread = resume(a);
  struct Case {
    std::string thread, call;
    // Signed, as in the request, so a negative offset reaches the server and has to be refused
    // there.
    int64_t offset;
    std::string expected;
  } cases[] = {
      {thread, "c1", 0, "ok"},
      {thread, "nope", 0, "5 persisted result not found"},
      {thread, "c1", -1, "3 content offset must be a boundary within the content"},
      {"another-thread", "c1", 0, "3 thread is not installed"},
  };
  for (const auto& c : cases) {
    v1::Request r;
    r.id = 4;
    r.set_tool_result_read_request() = {.thread_id = c.thread, .call_id = c.call, .offset = c.offset};
    auto reply = call(a.app, std::move(r));
    EXPECT_EQ(failure(reply), c.expected) << c.call;
    if (reply.text_page()) {
      EXPECT_EQ(reply.text_page()->content, "listing");
      // The length of "listing". The whole result fits into one page, hence no next offset.
      EXPECT_EQ(reply.text_page()->total_bytes, 7);
      EXPECT_FALSE(reply.text_page()->next_offset);
    }
  }
}

// The history of a thread an external agent runs is read from its transcript at once, up to what
// it has saved: an empty page before its first turn, then the turn's records.
TEST_F(ReadsTest, HistoryOfAnExternalAgentsThread) {
  namespace ext = backend::external;
  namespace ev = dovek_harness::event;
  // The same account is used for the connection, the transcript and the session, so the owner
  // check passes and the test sees only how the history is read.
  auto a = connect("acct");
  auto agent = std::make_shared<ext::agent_testing::FakeAgent>(ext::ExternalAgent::Codex);
  // Made as a start makes it: its transcript bound to the account it runs under.
  auto writer = dovek_session_store::writer::SessionWriter::create_for_model_target(
                    dovek_config::paths::Paths::from_root(root()).value(), "external", "model-a", dir.path())
                    .value();
  // Has to come before the session is created, which takes the writer over by move.
  ASSERT_TRUE(writer.bind_account("acct"));
  auto session = ext::ExternalSession::create({.agent = agent,
                                               .writer = std::move(writer),
                                               .root = std::nullopt,
                                               .account = "acct",
                                               .input_ids = {},
                                               .outbox = nullptr,
                                               .credentials = nullptr,
                                               .ex = server.rt.executor(),
                                               .blocking = server.rt.blocking_executor()});
  ASSERT_TRUE(server_testing::subscribe_on_loop(server.rt.executor(), *session, a.app->subscriber_id(),
                                                a.client->outbound(), subscribers::Watcher{.name = "CLI"}));
  // Reads look for the thread among what the app has installed; until this call they would answer
  // that it is not installed.
  a.app->install_session(session);
  const std::string thread = session->thread_id();

  auto empty = history(a, thread, std::nullopt);
  ASSERT_TRUE(empty.history_read_response()) << failure(empty);
  EXPECT_FALSE(empty.history_read_response()->page);
  // With nothing saved there is no content for an offset to lie in, so a nonzero one is refused,
  // while offset 0 gives the empty page above.
  EXPECT_EQ(failure(history(a, thread, std::nullopt, 1)), "3 content offset must be a boundary within the content");

  const std::string input_id = "6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b";
  // The lambda holds its own pointer to the session, so the session lives at least as long as the
  // work that starts the turn.
  auto starting = session->with_state([session, input_id](ext::ExternalState& s) {
    return session->start_turn(s, ext::PreparedInput{.id = input_id,
                                                     .text = "Fix the build",
                                                     .native = {.text = "Fix the build", .images = {}},
                                                     .attachments = {},
                                                     .interactive = true});
  });
  ASSERT_TRUE(dovek_testing::block_on_value(server.rt.executor(), std::move(starting)));
  // Both events carry the same native turn id, "native-1". The second one ends the turn, which the
  // wait below depends on.
  agent->push(ev::AssistantMessage{"native-1", "m1", "Done"});
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  // The events are handled on the runtime's threads, not inside push, so the test waits for the
  // turn to end before it reads what was saved.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->turn_running(); }, std::chrono::seconds(20)));

  auto items = read_all(a, thread);
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items[0].user_message());
  EXPECT_EQ(items[0].user_message()->text, "Fix the build");
  // The session runs on the executors of `server.rt`, so it is closed while that runtime still
  // exists.
  dovek_async::block_on(server.rt.executor(), session->close());
}

TEST_F(ReadsTest, ReadsOfAnotherAccountAfterTheLoginChanged) {
  auto a = connect();
  auto thread = resume(a);
  // Changes the login under a session that is already loaded. The resume was allowed for acct-x;
  // the read compares the account again and refuses, although the thread is still installed.
  a.credentials->account = "acct-y";
  EXPECT_EQ(failure(history(a, thread, std::nullopt)), "6 stored login changed accounts; start a new session");
}

TEST_F(ReadsTest, NewThreadWithNothingSavedYet) {
  auto a = connect();
  v1::Request r;
  r.id = 5;
  r.set_thread_start_request().cwd = dir.path().string();
  auto started = call(a.app, std::move(r));
  ASSERT_TRUE(started.thread_info()) << failure(started);
  // A reference into `started`, which therefore has to stay alive to the end of the test.
  const auto& thread = started.thread_info()->thread_id;
  auto empty = history(a, thread, std::nullopt);
  ASSERT_TRUE(empty.history_read_response()) << failure(empty);
  EXPECT_FALSE(empty.history_read_response()->page);
  EXPECT_TRUE(empty.history_read_response()->following.empty());
  EXPECT_EQ(failure(history(a, thread, std::nullopt, 4)), "3 content offset must be a boundary within the content");
}

// A brief holder of the conversation lock is waited out; the read then holds it itself.
TEST_F(ReadsTest, ReadWaitsForASettlingSessionAndHoldsItsLock) {
  auto a = connect();
  resume(a);
  // The app hands out the base type. The cast is unchecked and holds because a resumed session of
  // our own engine is a LiveSession; an external agent's session would not be one.
  auto session = std::static_pointer_cast<const live::LiveSession>(a.app->installed_session());
  // The resume's own work may still hold the lock for a moment.
  std::optional<dovek_app_server::live::LoopHold::Held> held;
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    held = dovek_app_server::live::hold_testing::try_now(server.rt.executor(), session->conversation_hold());
    return held.has_value();
  }));
  auto reading = dovek_async::spawn(server.rt.executor(), shared_source(session));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The pause gives the read time to reach the hold. No turn runs here, so it waits instead of
  // answering that the session is busy.
  EXPECT_FALSE(reading.is_finished());
  held->release();
  auto shared = reading.wait();
  auto& source = *shared;
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_TRUE(source->persisted);
  EXPECT_EQ(source->session_id, kSaved);
  // The finished read has handed its permit over in `source`, and nobody else can take the hold
  // until that permit is released.
  EXPECT_FALSE(dovek_app_server::live::hold_testing::try_now(server.rt.executor(), session->conversation_hold()));
  source->permit.release();
  EXPECT_TRUE(dovek_app_server::live::hold_testing::try_now(server.rt.executor(), session->conversation_hold()));
}

TEST_F(ReadsTest, SessionUnloadedWhileAReadWaitsForIt) {
  auto a = connect();
  resume(a);
  auto session = std::static_pointer_cast<const live::LiveSession>(a.app->installed_session());
  // The resume's own work may still hold the lock for a moment.
  std::optional<dovek_app_server::live::LoopHold::Held> held;
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    held = dovek_app_server::live::hold_testing::try_now(server.rt.executor(), session->conversation_hold());
    return held.has_value();
  }));
  auto reading = dovek_async::spawn(server.rt.executor(), shared_source(session));
  // The session's own work may wait for the conversation too (its automations are read on the
  // blocking pool first): the holder lets go once the session is closed.
  auto closing = dovek_async::spawn(server.rt.executor(), session->shut_down());
  // The hold is released only after the session counts as closed. Released earlier, the read could
  // win the permit of a session that is still open and succeed.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return session->closed(); }));
  held->release();
  closing.wait();
  auto shared = reading.wait();
  ASSERT_FALSE(*shared);
  EXPECT_EQ(shared->error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(shared->error().message, "the session closed");
}

// A model whose every answer takes three seconds to end. It lists the model with a context window:
// without one the turn fails at once, before it asks for an answer, and ends the race the tests
// mean to hold open.
void answer_slowly(dovek_testing::HttpServer& model) {
  // The answer carries no text, only the end marker after its delay. The requests a test sends
  // during the turn have to be answered within those three seconds.
  model.on("POST", "/v1/chat/completions", [](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::streamed({{.data = "data: [DONE]\n\n", .delay = std::chrono::seconds(3)}});
  });
  model.on("GET", "/v1/models", [](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::text(
        200, R"({"object":"list","data":[{"id":"llama3","context_window":200000}]})", "application/json");
  });
}

// The request that starts a turn saying "hi" on `thread`.
v1::Request hi_turn(const std::string& thread) {
  v1::Request turn;
  turn.id = 5;
  turn.set_turn_start_request() = {.thread_id = thread,
                                   .input = v1::TurnInput{.id = "7c0e2f4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", .text = "hi"}};
  return turn;
}

// During a turn a read answers at once that the history is busy; it does not wait for the turn.
TEST(ReadsDuringATurn, AnswerBusyAtOnce) {
  // Declared before the server, so it is destroyed after it and outlives the turn that talks to
  // it.
  dovek_testing::HttpServer model;
  answer_slowly(model);
  dovek_testing::TempDir dir;
  api_testing::Connections server{dir.path() / "state", dir.path(), model.base_url()};
  server_testing::write_transcript(dir.path() / "state", kSaved, dir.path(), 3);
  auto a = server.connect();
  auto thread = server.resume(a, kSaved);
  ASSERT_FALSE(thread.empty());
  auto started = server.call(a.app, hi_turn(thread));
  ASSERT_TRUE(started.turn_start_response()) << api_testing::Connections::failure(started);
  for (auto* kind : {"history", "tool result"}) {
    v1::Request r;
    r.id = 6;
    if (std::string_view(kind) == "history") {
      r.set_history_read_request().thread_id = thread;
    } else {
      // No call "c" exists in the transcript. The busy answer, and not code 5 for a missing
      // result, shows that the permit to read is asked for before the call is looked up.
      r.set_tool_result_read_request() = {.thread_id = thread, .call_id = "c", .offset = 0};
    }
    EXPECT_EQ(api_testing::Connections::failure(server.call(a.app, std::move(r))),
              "4 history is unavailable while the session is busy")
        << kind;
  }
  // Ends the turn now instead of leaving it to run until the slow answer arrives.
  server.interrupt(a, thread);
}

// During a turn the chat's canvases are read beside it, from what the transcript holds so far: the
// list and a canvas action answer while the turn still runs.
TEST(CanvasReadsDuringATurn, AnswerWithoutWaitingForTheTurn) {
  dovek_testing::HttpServer model;
  answer_slowly(model);
  dovek_testing::TempDir dir;
  api_testing::Connections server{dir.path() / "state", dir.path(), model.base_url()};
  const auto transcript = server_testing::write_transcript(dir.path() / "state", kSaved, dir.path(), 3);
  std::filesystem::create_directories(dir.path() / "c1");
  // Appended before the resume, so the canvas is already part of the session when it is loaded.
  std::ofstream(transcript, std::ios::app)
      << R"({"ts":"2026-03-01T10:00:02Z","kind":"canvas","data":{"id":"c1","title":"One","path":")"
      << (dir.path() / "c1").string() << "\"}}\n";
  auto a = server.connect();
  auto thread = server.resume(a, kSaved);
  ASSERT_FALSE(thread.empty());
  auto started = server.call(a.app, hi_turn(thread));
  ASSERT_TRUE(started.turn_start_response()) << api_testing::Connections::failure(started);
  const auto session = a.app->installed_session();
  ASSERT_TRUE(session);
  // Without this wait the checks of turn_running below could fail merely because the turn had not
  // begun yet.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return session->turn_running(); }, std::chrono::seconds(5)));

  v1::Request list;
  list.id = 6;
  list.set_canvas_list_request().thread_id = thread;
  auto listed = server.call(a.app, std::move(list));
  // Checked straight after the reply: a request that had waited for the turn would come back with
  // the turn over.
  EXPECT_TRUE(session->turn_running());
  ASSERT_TRUE(listed.canvas_list_response()) << api_testing::Connections::failure(listed);
  ASSERT_EQ(listed.canvas_list_response()->canvases.size(), 1u);
  EXPECT_EQ(listed.canvas_list_response()->canvases[0].id, "c1");

  v1::Request inspect;
  inspect.id = 7;
  // "c2" was never recorded, so the lookup itself has to run and miss. Code 5 shows that it did,
  // where a read that needs the conversation would have answered 4.
  inspect.set_canvas_state() = {.thread_id = thread, .canvas_id = "c2", .register_copy_folder = std::nullopt};
  auto inspected = server.call(a.app, std::move(inspect));
  EXPECT_TRUE(session->turn_running());
  EXPECT_EQ(api_testing::Connections::failure(inspected), "5 This Canvas is not registered in this chat.");
  server.interrupt(a, thread);
}

// Taken without waiting: the conversation itself when it is free, and no history to branch from
// while a session that saves nothing is held.
TEST(HistorySnapshot, OfASessionThatSavesNothing) {
  auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
  const live::LiveSession session(
      std::move(chat), live::Identity{.thread_id = "t1", .session_id = "t1", .account_id = "a", .cwd = "/tmp"},
      /*side=*/false, /*unattended=*/false);
  dovek_async::Runtime runtime{1, 1};
  // A snapshot taken now: its failure, or whether it held the conversation.
  const auto snapshot = [&] {
    // Takes the session as a parameter and captures nothing, so the coroutine does not depend on
    // the lambda object after the call. It returns a bool because a hold cannot be copied out of a
    // task; the hold itself ends with the local `taken`, which leaves the conversation free for
    // the next step.
    auto taking = [](const live::LiveSession& s) -> dovek_async::Async<std::expected<bool, v1::Error>> {
      auto op = history_snapshot(s);
      auto taken = co_await std::move(op);
      if (!taken) co_return std::unexpected(std::move(taken.error()));
      co_return taken->held.has_value();
    };
    return dovek_async::spawn(runtime.executor(), taking(session)).wait();
  };
  {
    auto free = snapshot();
    // Two different questions: this asks whether the snapshot succeeded, the next line whether it
    // holds the conversation.
    ASSERT_TRUE(free) << free.error().message;
    EXPECT_TRUE(*free);
  }
  // Kept to the end of the test, so the second snapshot finds the lock taken and would need a
  // transcript to fall back on.
  auto held = dovek_app_server::live::hold_testing::try_now(runtime.executor(), session.conversation_hold());
  ASSERT_TRUE(held);
  auto refused = snapshot();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused.error().message, "session has no persisted history");
}

TEST_F(ReadsTest, HeldSavedSessionIsReadByItsOwnerOnly) {
  // The account has to match the owner key exactly. For "local:local" that means nobody signed in
  // on an interactive connection: signing in as acct-x loses access, and so does a connection that
  // is not interactive.
  struct Case {
    std::optional<std::string> signed_in;
    bool interactive;
    std::string owner;
    std::string expected;
  } cases[] = {
      {std::nullopt, true, "local:local", "ok"},
      {"acct-x", true, "local:local", "3 This session belongs to another account"},
      {std::nullopt, false, "local:local", "3 This session belongs to another account"},
      {"acct-x", true, "acct-x", "ok"},
      {"acct-y", true, "acct-x", "3 This session belongs to another account"},
  };
  for (const auto& c : cases) {
    auto a = connect(c.signed_in, c.interactive);
    bool local = c.owner.starts_with("local:");
    // The session is saved but not loaded in this app. This record is what lets the read below
    // find it, by its session id in the place of a thread id.
    a.app->readonly_conflicts().record({.session_id = local ? kLocalSaved : kSaved,
                                        .owner_key = c.owner,
                                        .recorded_workspace = dir.path().string(),
                                        .transcript = local ? local_transcript : transcript,
                                        .transcript_size = 0,
                                        .folder_missing = false});
    auto reply = history(a, local ? kLocalSaved : kSaved, std::nullopt);
    EXPECT_EQ(failure(reply), c.expected) << c.owner << " " << c.signed_in.value_or("-");
    if (reply.history_read_response()) {
      EXPECT_FALSE(reply.history_read_response()->following.empty());
    }
  }
}

// A stored image found through the history item that names it, then read in pages.
TEST_F(ReadsTest, AttachmentOfAHistoryItemReadInPages) {
  auto paths = dovek_config::paths::Paths::from_root(root()).value();
  auto writer =
      dovek_session_store::writer::SessionWriter::create_for_model_target(paths, "local", "llama3", dir.path()).value();
  // Makes acct-x the owner, which the first connection below matches and the acct-y one does not.
  ASSERT_TRUE(writer.bind_account("acct-x"));
  const std::string bytes = dovek_testing::png_of_size(600000);
  auto image = dovek_session_store::image::snapshot_image(writer.path(), bytes, "image/png", std::nullopt).value();
  writer.begin_turn("t1", 1);
  ASSERT_TRUE(writer.append_user_with_contexts("look", {image}, {}, {}, {}));

  // Read directly from the transcript and not through the server, since no session is loaded; the
  // test only needs the reference that the item carries for its image.
  auto page =
      history::read_history({.transcript = writer.path(), .session_id = writer.session_id(), .account_id = "acct-x"})
          .value();
  ASSERT_TRUE(page.page);  // the first record is the user's, whole in one chunk
  auto item = dovek_formats::protobuf::decode<v1::HistoryItem>(page.page->content).value();
  const auto file = item.user_message()->attachments.at(0);
  EXPECT_EQ(file.name, "image");
  auto a = connect();
  std::string data;
  // Starts at 0 to enter the loop and becomes empty with the page that names no next offset, which
  // ends it.
  std::optional<int64_t> offset = 0;
  while (offset) {
    v1::Request r;
    r.id = 8;
    // The attachment is found by session id, folder and the item's reference; no thread is resumed
    // for it.
    r.set_session_attachment_read_request() = {
        .session_id = writer.session_id(), .cwd = dir.path().string(), .source = file.source, .offset = *offset};
    auto reply = call(a.app, std::move(r));
    ASSERT_TRUE(reply.session_attachment_page()) << failure(reply);
    data += reply.session_attachment_page()->data;
    EXPECT_EQ(reply.session_attachment_page()->media_type, "image/png");
    offset = reply.session_attachment_page()->next_offset;
  }
  EXPECT_EQ(data, bytes);

  auto other = connect("acct-y");
  v1::Request r;
  r.id = 9;
  r.set_session_attachment_read_request() = {
      .session_id = writer.session_id(), .cwd = dir.path().string(), .source = file.source, .offset = 0};
  // The same reference that worked for the owner. Only the fact of a refusal is checked, not its
  // code or words.
  EXPECT_NE(failure(call(other.app, std::move(r))), "ok");
}

TEST_F(ReadsTest, AttachmentReadNeedsAnAccount) {
  auto a = connect(std::nullopt, /*interactive=*/false);
  v1::Request r;
  r.id = 6;
  auto& read = r.set_session_attachment_read_request();
  read.session_id = kSaved;
  read.cwd = dir.path().string();
  // Filled in, so that the missing account is what sets this request apart, and not a missing
  // reference as in the second half.
  read.source = v1::SessionAttachmentRef{.record = 1, .index = 0, .sha256 = "00"};
  auto reply = call(a.app, std::move(r));
  ASSERT_TRUE(reply.error());
  EXPECT_EQ(reply.error()->code, v1::ErrorCode::Internal);

  auto b = connect();
  v1::Request missing;
  missing.id = 7;
  // Signed in this time, but only the session id is set: the request has an account to check and
  // no attachment to look for.
  missing.set_session_attachment_read_request().session_id = kSaved;
  EXPECT_EQ(failure(call(b.app, std::move(missing))), "6 invalid persisted session data: missing attachment reference");
}

}  // namespace
}  // namespace dovek_app_server::api::reads
