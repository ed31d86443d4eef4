/*
 * Sends session requests through the real dispatcher and checks when a session may be deleted,
 * what a connection drops when it lets go of one, and when a marked session leaves the hub.
 * Transcripts are saved to a temporary folder first, then connect() gives an initialized
 * connection, and resume() and change() send requests over it and block for the reply. Connections
 * made in one test share the fixture's hub, which is how one client's viewing can stand in the way
 * of another's deletion. Results are read from the reply, the hub, the connection's installed
 * session and the transcript on disk.
 */
#include "dovek-app-server/api/session_requests.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/api/suggestions.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/loop_hold_testing.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/session_list_testing.h"
#include "dovek-app-server/threads_testing.h"
#include "formats/digest.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::api::AppServer;
using dovek_app_server::api::identity::test_support::FakeCredentials;
using dovek_app_server::hub::SessionHub;
using dovek_app_server::server_testing::numbered_id;
using dovek_app_server::server_testing::TestClient;

// Members are destroyed in reverse order, so the hub goes first, then the temporary folder, and
// the runtime that the work runs on goes last. Keep `rt` declared first.
class SessionRequestsTest : public ::testing::Test {
 public:
  // `dir` is already initialized when the constructor body runs, so root() is usable here.
  SessionRequestsTest() { dovek_app_server::server_testing::write_local_config(root()); }
  std::filesystem::path root() const { return dir.path() / "state"; }
  // Saves a single turn: a user line and an assistant line joined by the same turn id,
  // numbered_id(99). The owner is the account that connect() signs in with and that the hub
  // lookups name. The returned path lets a test check whether the transcript survived.
  std::filesystem::path save(const std::string& id) {
    return dovek_app_server::server_testing::write_saved(
        root(),
        {.id = id,
         .cwd = dir.path().string(),
         .owner = "acct-x",
         .records = {dovek_app_server::server_testing::user_line(numbered_id(99), 5000),
                     R"({"turn_id":")" + numbered_id(99) +
                         R"(","ts":"2026-03-01T10:00:01Z","kind":"assistant","data":{"text":"hi","tool_calls":[]}})"}});
  }

  // Keeps the client together with the app server that was given its outbound side. The `app`
  // reference is released before the client, because members are destroyed in reverse order.
  struct Conn {
    std::unique_ptr<TestClient> client;
    std::shared_ptr<AppServer> app;
  };
  Conn connect() {
    auto credentials = std::make_shared<FakeCredentials>();
    // Both values equal the owner written by save(), so the saved sessions belong to this
    // connection's account.
    credentials->account = "acct-x";
    credentials->signed_in = "acct-x";
    Conn c{std::make_unique<TestClient>(rt.executor()), nullptr};
    auto config = dovek_app_server::server_testing::local_config();
    // The saved sessions have this same temporary folder as their cwd, so it has to be among the
    // allowed roots.
    config.app_server = dovek_config::AppServerConfig{.allowed_roots = {dir.path()}};
    c.app = AppServer::from_origin({.paths = dovek_config::paths::Paths::from_root(root()).value(),
                                    .config = std::make_shared<const dovek_config::Config>(std::move(config)),
                                    .credentials = credentials,
                                    .outbound = c.client->outbound(),
                                    .origin = {.name = dovek_app_server::server::ServerName::from("Test"),
                                               .hub = hub,
                                               .memory = nullptr,
                                               .remote = false,
                                               .host_kind = 0},
                                    .installation = {.installation_id = "i", .created_at = {}},
                                    .blocking = rt.blocking_executor()});
    // The initialize request goes first, so each connection a test receives is past it. The check
    // is an EXPECT because ASSERT returns without a value and cannot be used in a function that
    // returns one.
    v1::Request init;
    init.id = 1;
    init.set_initialize_request().interactive = true;
    EXPECT_TRUE(call(c.app, std::move(init)).initialize_response());
    return c;
  }
  // Runs the handler on the runtime and blocks the test thread until it has answered. A request
  // that must stay pending cannot go through here; it is spawned directly and waited for later.
  v1::Response call(const std::shared_ptr<AppServer>& app, v1::Request request) {
    return dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(app, std::move(request))).wait();
  }
  v1::Response resume(const Conn& c, const std::string& id) {
    v1::Request r;
    r.id = 2;
    r.set_thread_resume_request().session_id = id;
    return call(c.app, std::move(r));
  }
  // Deleting and renaming travel in the same request type and differ only in which change is set.
  // That lets a test show that a session refusing one still accepts the other.
  v1::Response change(const Conn& c, const std::string& id, bool remove) {
    v1::Request r;
    r.id = 3;
    auto& change = r.set_session_change_request();
    change.session_id = id;
    if (remove) {
      change.set_delete();
    } else {
      change.set_title() = "Renamed";
    }
    return call(c.app, std::move(r));
  }

  dovek_async::Runtime rt{2, 2};
  dovek_testing::TempDir dir;
  // An hour is far longer than a test runs, so a session that leaves the hub did so through a
  // request or a detach and not by idling.
  std::shared_ptr<SessionHub> hub = SessionHub::with_idle_timeout(std::chrono::hours(1));
};

// A loaded session is deleted only when nothing here uses it; a refusal leaves it loaded and
// viewed as it was.
TEST_F(SessionRequestsTest, DeletionOfALoadedSession) {
  // `arrange` puts the saved session into the state under test before the deletion is sent.
  // Without a `refusal` the deletion must succeed; otherwise the reply must carry exactly that
  // text.
  struct Row {
    const char* name;
    std::function<std::function<void()>(SessionRequestsTest&, const Conn& me, const Conn& other,
                                        const std::string& id)>
        arrange;  // gives what undoes it
    std::optional<const char*> refusal;
  };
  auto nothing = [] {};
  const Row rows[] = {
      {"viewed by this client alone",
       [&](SessionRequestsTest& t, const Conn& me, const Conn&, const std::string& id) {
         EXPECT_TRUE(t.resume(me, id).thread_info());
         return std::function<void()>(nothing);
       },
       std::nullopt},
      {"not loaded",
       [&](SessionRequestsTest&, const Conn&, const Conn&, const std::string&) {
         return std::function<void()>(nothing);
       },
       std::nullopt},
      {"viewed by another client",
       [&](SessionRequestsTest& t, const Conn&, const Conn& other, const std::string& id) {
         // Only the other client resumes the session. The one that asks for the deletion never
         // views it, and is still refused.
         EXPECT_TRUE(t.resume(other, id).thread_info());
         return std::function<void()>(nothing);
       },
       "This session is open in another viewer"},
      {"marked to unload on detach",
       [&](SessionRequestsTest& t, const Conn& me, const Conn&, const std::string& id) {
         EXPECT_TRUE(t.resume(me, id).thread_info());
         // The mark is the only difference from the first row, where a sole viewer may delete, so
         // the refusal comes from the mark.
         me.app->installed_session()->mark_unload_on_detach();
         return std::function<void()>(nothing);
       },
       "This session is still working"},
      {"with a goal of its own going",
       [&](SessionRequestsTest& t, const Conn& me, const Conn&, const std::string& id) {
         EXPECT_TRUE(t.resume(me, id).thread_info());
         auto live = me.app->installed_session()->own_engine().value();
         // Works on a copy of the settings: the goal is added there and the whole set is published
         // back. Waiting on published_settings() comes before the deletion is sent, so the request
         // does not race the publication.
         auto settings = live->settings();
         settings.goal = v1::Goal{};
         settings.goal->objective = "Keep going";
         settings.goal->status = v1::GoalStatus::Active;
         live->publish_settings(std::move(settings));
         (void)dovek_async::spawn(t.rt.executor(), live->published_settings()).wait();
         return std::function<void()>(nothing);
       },
       "This session is still working"},
      {"in use by a request",
       [&](SessionRequestsTest& t, const Conn& me, const Conn&, const std::string& id) {
         EXPECT_TRUE(t.resume(me, id).thread_info());
         auto session = me.app->installed_session();
         // Holds a use of the session open past this lambda. std::function needs a copyable
         // closure, so the use sits behind a shared pointer. The session is passed as a parameter,
         // which gives the coroutine frame its own reference.
         auto guard =
             dovek_async::spawn(
                 t.rt.executor(),
                 [](std::shared_ptr<const dovek_app_server::backend::Session> s)
                     -> dovek_async::Async<std::shared_ptr<std::optional<dovek_app_server::backend::Session::Use>>> {
                   auto op = s->begin_use();
                   co_return std::make_shared<std::optional<dovek_app_server::backend::Session::Use>>(
                       co_await std::move(op));
                 }(session))
                 .wait();
         // Resetting the optional ends the use at once, even while other copies of the shared
         // pointer exist.
         return std::function<void()>([guard] { guard->reset(); });
       },
       "This session is busy"},
      {"with a side conversation open",
       [&](SessionRequestsTest& t, const Conn& me, const Conn&, const std::string& id) {
         auto resumed = t.resume(me, id);
         EXPECT_TRUE(resumed.thread_info());
         v1::Request side;
         side.id = 4;
         // Opening a side conversation names the thread, not the session, so the id is taken from
         // the resume reply.
         side.set_thread_side_open_request().thread_id = resumed.thread_info()->thread_id;
         auto opened = t.call(me.app, std::move(side));
         EXPECT_TRUE(opened.thread_info()) << (opened.error() ? opened.error()->message : "");
         return std::function<void()>(nothing);
       },
       "Close the side conversation before deleting this session"},
  };
  // Each row gets a session and two connections of its own: the seven rows use numbered_id(1) to
  // numbered_id(7). The hub is shared by all of them, so a session left loaded by a refused row
  // must not have the id of a later one.
  int n = 0;
  for (const Row& row : rows) {
    const std::string id = numbered_id(++n);
    const auto transcript = save(id);
    auto me = connect();
    auto other = connect();
    auto undo = row.arrange(*this, me, other, id);
    // Taken after arranging and before the deletion. Comparing pointers later shows that the very
    // same session object is still loaded, not a fresh copy read from disk. It is null in the row
    // that loads nothing.
    const auto before = hub->find_loaded(id, "acct-x");
    auto reply = change(me, id, /*remove=*/true);
    if (row.refusal) {
      ASSERT_TRUE(reply.error()) << row.name;
      EXPECT_EQ(reply.error()->code, v1::ErrorCode::Conflict) << row.name;
      EXPECT_EQ(reply.error()->message, *row.refusal) << row.name;
      EXPECT_EQ(hub->find_loaded(id, "acct-x"), before) << row.name;
      EXPECT_TRUE(std::filesystem::exists(transcript)) << row.name;
      // Renaming is not refused for any of these.
      EXPECT_TRUE(change(me, id, /*remove=*/false).session_update_response()) << row.name;
    } else {
      // A successful deletion must show in four places: the reply, the hub, the asking connection
      // and the disk.
      ASSERT_TRUE(reply.session_update_response()) << row.name << (reply.error() ? reply.error()->message : "");
      EXPECT_TRUE(reply.session_update_response()->deleted) << row.name;
      EXPECT_EQ(hub->find_loaded(id, "acct-x"), nullptr) << row.name;
      EXPECT_EQ(me.app->installed_session(), nullptr) << row.name;
      EXPECT_FALSE(std::filesystem::exists(transcript)) << row.name;
    }
    // Runs after the checks, so the state under test lasts through both the deletion and the
    // rename. Only the row with a request in use has something to release.
    undo();
  }
}

// A connection that lets go of its session, for another session or by deleting it, drops the
// uploads it staged for a message there; moving to another session also withdraws its pending
// prompt suggestion.
TEST_F(SessionRequestsTest, LettingGoOfASessionDropsItsSuggestionAndStagedUploads) {
  struct Row {
    const char* name;
    bool remove;  // else: resume another session
  };
  const Row rows[] = {{"resumes another session", false}, {"deletes the session", true}};
  // Two ids are taken per row, 41 and 42 and then 43 and 44, so no session of the first row is met
  // again in the second.
  int n = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = numbered_id(++n);
    const std::string other = numbered_id(++n);
    save(id);
    save(other);
    auto me = connect();
    ASSERT_TRUE(resume(me, id).thread_info());
    v1::Request begin;
    begin.id = 3;
    // Only the beginning of the import is sent, never its content, so the upload stays staged. The
    // metadata agrees with itself: "notes" is 5 bytes long and the digest is taken over the same
    // text.
    begin.set_attachment_import_begin_request() = v1::AttachmentImportBeginRequest{
        .input_id = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a",
        .import_id = "6e5d4c3b-2a1f-4e0d-9c8b-7a6f5e4d3c2b",
        .metadata = v1::AttachmentImportMetadata{
            .name = "notes.txt", .media_type = "text/plain", .size = 5, .sha256 = dovek_formats::sha256_hex("notes")}};
    auto begun = call(me.app, std::move(begin));
    ASSERT_TRUE(begun.attachment_import_progress()) << (begun.error() ? begun.error()->message : "");
    // Without this check the later is_idle() could pass because nothing was ever staged.
    EXPECT_FALSE(me.app->imports().is_idle());
    auto suggestion = me.app->suggestions().start(7);
    ASSERT_TRUE(suggestion);

    if (row.remove) {
      ASSERT_TRUE(change(me, id, /*remove=*/true).session_update_response());
    } else {
      ASSERT_TRUE(resume(me, other).thread_info());
    }
    // Holds for both rows. The suggestion is checked only for the move to another session.
    EXPECT_TRUE(me.app->imports().is_idle());
    if (!row.remove) {
      EXPECT_TRUE(suggestion->is_cancelled());
      // Newer requests still start.
      EXPECT_TRUE(me.app->suggestions().start(8));
    }
  }
}

// The last viewer of a marked session takes it out of the hub when it lets go.
TEST_F(SessionRequestsTest, AMarkedSessionUnloadsWhenItsViewerLeaves) {
  const std::string id = numbered_id(9);
  save(id);
  auto me = connect();
  ASSERT_TRUE(resume(me, id).thread_info());
  // The mark alone unloads nothing here, as this connection is still viewing the session. It takes
  // effect at the detach below.
  me.app->installed_session()->mark_unload_on_detach();
  dovek_async::spawn(rt.executor(), me.app->detach_session(rt.executor())).wait();
  // The lookup is polled because the session may leave the hub some time after the detach itself
  // has finished.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return !hub->find_loaded(id, "acct-x"); }));
}

// A request on the viewed session that is still being answered keeps a deletion out.
TEST_F(SessionRequestsTest, ARequestInProgressMakesTheSessionBusy) {
  const std::string id = numbered_id(12);
  save(id);
  auto me = connect();
  auto resumed = resume(me, id);
  ASSERT_TRUE(resumed.thread_info());
  // The installed session is held by its general type; the conversation hold and try_retire() used
  // below are reached through the live one.
  auto live = std::dynamic_pointer_cast<const dovek_app_server::live::LiveSession>(me.app->installed_session());
  // A history read waits out a brief holder of the conversation.
  auto held = dovek_app_server::live::hold_testing::try_now(rt.executor(), live->conversation_hold());
  ASSERT_TRUE(held);
  v1::Request read;
  read.id = 5;
  read.set_history_read_request().thread_id = resumed.thread_info()->thread_id;
  // Spawned without waiting, unlike call(), so the read stays pending behind the held conversation
  // while the deletion is tried.
  auto reading = dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(me.app, std::move(read)));
  // Until the request is inside its handler, the session can be retired.
  (void)dovek_testing::wait_until([&] {
    // Probes until retiring fails, which is the sign that the read has begun its use of the
    // session. A probe that succeeds drops its result at once, then the poll goes round again.
    // Sending the deletion without this wait could let it arrive before the read and succeed.
    return dovek_async::spawn(rt.executor(),
                              [](auto session) -> dovek_async::Async<bool> {
                                auto op = session->try_retire();
                                co_return !(co_await std::move(op));
                              }(live))
        .wait();
  });
  auto refused = change(me, id, /*remove=*/true);
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->message, "This session is busy");
  // The hold is released before waiting for the read, since the read is waiting on it. A normal
  // page afterwards shows that the refused deletion did not disturb the request in progress.
  held->release();
  auto page = reading.wait();
  EXPECT_TRUE(page.history_read_response()) << (page.error() ? page.error()->message : "");
}

}  // namespace

}  // namespace dovek_app_server::api
