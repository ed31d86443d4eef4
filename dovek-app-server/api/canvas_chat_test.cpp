#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/canvas_requests.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/api/turn_host.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/hub/stop.h"
#include "dovek-app-server/live/loop_hold_testing.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/threads_testing.h"
#include "dovek-app-server/visuals.h"
#include "dovek-tools/workspace/canvas/preview_testing.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::api {

namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;
using dovek_app_server::api::AppServer;

constexpr const char* kSaved = "0a1b2c3d-0000-4000-8000-0000000000c1";
constexpr const char* kOther = "0a1b2c3d-0000-4000-8000-0000000000c2";
const std::string kC1 = "c1" + std::string(30, '0');
const std::string kC2 = "c2" + std::string(30, '0');

// A library of one visual, "v1", that never runs a preview.
class OneVisualLibrary final : public dovek_app_server::visuals::Library {
 public:
  using Item = dovek_app_server::visuals::Item;
  std::expected<std::optional<fs::path>, std::string> source_file(std::string_view) const override {
    return std::nullopt;
  }
  std::expected<dovek_app_server::visuals::Listing, std::string> list() const override { return {}; }
  std::expected<std::optional<Item>, std::string> resolve(std::string_view id) const override {
    if (id != "v1") return std::nullopt;
    return Item{.id = "v1",
                .title = "V",
                .path = "/lib/v1",
                .modified_at_ms = 0,
                .format = 2,
                .project = std::nullopt,
                .origin_session_id = std::nullopt,
                .account_id = ""};
  }
  std::expected<dovek_app_server::visuals::Item, std::string> register_copy(std::string_view,
                                                                            std::string_view) const override {
    return std::unexpected(std::string("no copies here"));
  }
  dovek_async::Async<std::expected<void, std::string>> open_preview(dovek_app_server::visuals::Item) const override {
    co_return std::expected<void, std::string>{};
  }
  dovek_async::Async<std::expected<void, std::string>> stop_preview(std::string) const override {
    co_return std::expected<void, std::string>{};
  }
  dovek_async::Async<std::optional<dovek_app_server::visuals::PreviewState>> preview_state(std::string) const override {
    co_return std::nullopt;
  }
  dovek_async::Async<std::expected<void, std::string>> retire_copy_preview(std::string, std::string) const override {
    co_return std::expected<void, std::string>{};
  }
  dovek_async::Async<std::optional<std::string>> stop_all() const override { co_return std::nullopt; }
};

// A saved chat with canvases, resumed by a connection of a server that keeps no visual library.
class CanvasChatTest : public ::testing::Test {
 protected:
  CanvasChatTest() {
    top = fs::canonical(dir.path());
    fs::create_directories(top / "work" / "c1");
    fs::create_directories(top / "away" / "c2");
    dovek_app_server::server_testing::write_local_config(root());
    transcript = dovek_app_server::server_testing::write_transcript(root(), kSaved, top / "work", 3);
    dovek_app_server::server_testing::write_transcript(root(), kOther, top / "work", 3);
    std::ofstream out(transcript, std::ios::app);
    for (int i = 0; i < 70; ++i)
      out << R"({"ts":"2026-03-01T10:00:02Z","kind":"canvas","data":{"id":"n)" << i << R"(","title":"N","path":")"
          << (top / "work" / "c1").string() << "\"}}\n";
    out << R"({"ts":"2026-03-01T10:00:02Z","kind":"canvas","data":{"id":")" << kC1 << R"(","title":"One","path":")"
        << (top / "work" / "c1").string() << "\"}}\n";
    out << R"({"ts":"2026-03-01T10:00:02Z","kind":"canvas","data":{"id":")" << kC2 << R"(","title":"Two","path":")"
        << (top / "away" / "c2").string() << "\"}}\n";
    std::ofstream(top / "work" / "c1" / "canvas.json")
        << R"({"version":2,"id":")" << kC1 << R"(","title":"One","format":"canvas"})";
    fs::create_directories(top / "bin");
    launcher = dovek_tools::canvas::preview_testing::write_fake_norv(top / "bin");
  }
  ~CanvasChatTest() override {
    // No preview server outlives its test: the sessions' processes go with the hub.
    dovek_async::spawn(rt.executor(), hub->shutdown()).wait();
  }
  fs::path root() const { return top / "state"; }

  // With a toolchain the sessions' previews run on the fake NORV launcher; without one on the
  // toolchain pinned beside the test program, which has no bundle.
  std::shared_ptr<AppServer> connect(
      bool with_library = false, bool with_toolchain = false, bool remote = false,
      std::shared_ptr<dovek_app_server::api::identity::test_support::FakeCredentials> with_credentials = nullptr) {
    dovek_tools::shell_process::ToolchainHostFactory toolchain = nullptr;
    if (with_toolchain)
      toolchain = [launcher = launcher](const fs::path&, const fs::path&) {
        return std::make_shared<const dovek_tools::canvas::preview_testing::FakeNorvHost>(launcher);
      };
    credentials = with_credentials ? std::move(with_credentials)
                                   : std::make_shared<dovek_app_server::api::identity::test_support::FakeCredentials>();
    credentials->account = "acct";
    auto config = dovek_app_server::server_testing::local_config();
    config.app_server = dovek_config::AppServerConfig{.allowed_roots = {top / "work"}};
    auto app = AppServer::from_origin({.paths = dovek_config::paths::Paths::from_root(root()).value(),
                                       .config = std::make_shared<const dovek_config::Config>(std::move(config)),
                                       .credentials = credentials,
                                       .outbound = client.outbound(),
                                       .origin = {.name = dovek_app_server::server::ServerName::from("Test"),
                                                  .hub = hub,
                                                  .memory = nullptr,
                                                  .remote = remote,
                                                  .host_kind = 0,
                                                  .runtime = nullptr,
                                                  .workspace = std::nullopt,
                                                  .visuals = with_library ? library_maker() : nullptr,
                                                  .toolchain = std::move(toolchain)},
                                       .installation = {.installation_id = "i", .created_at = {}},
                                       .blocking = rt.blocking_executor()});
    v1::Request init;
    init.set_initialize_request().interactive = !remote;
    EXPECT_TRUE(call(app, std::move(init)).initialize_response());
    return app;
  }
  static dovek_app_server::visuals::Make library_maker() {
    return [](const std::string&, const std::string&, const dovek_config::paths::Paths&)
               -> std::expected<std::shared_ptr<dovek_app_server::visuals::Library>, std::string> {
      return std::make_shared<OneVisualLibrary>();
    };
  }
  v1::Response call(const std::shared_ptr<AppServer>& app, v1::Request request) {
    request.id = 9;
    return dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(app, std::move(request))).wait();
  }
  static std::string outcome(const v1::Response& r) {
    if (const auto* e = r.error()) return std::to_string(static_cast<int>(e->code)) + ": " + e->message;
    return "ok";
  }
  // Resumes the saved chat on `app` as the thread the canvas requests name.
  void resume_saved(const std::shared_ptr<AppServer>& app) {
    v1::Request resume;
    resume.set_thread_resume_request().session_id = kSaved;
    auto resumed = call(app, std::move(resume));
    ASSERT_TRUE(resumed.thread_info()) << outcome(resumed);
    thread_id = resumed.thread_info()->thread_id;
    saved_session = resumed.thread_info()->session_id;
  }
  v1::Request canvas_list() const {
    v1::Request r;
    r.set_canvas_list_request().thread_id = thread_id;
    return r;
  }
  v1::Request canvas(uint32_t method, std::string id) const {
    v1::Request r;
    v1::CanvasRequest body{.thread_id = thread_id, .canvas_id = std::move(id), .register_copy_folder = std::nullopt};
    if (method == v1::Request::kCanvasOpen) r.set_canvas_open() = body;
    if (method == v1::Request::kCanvasState) r.set_canvas_state() = body;
    if (method == v1::Request::kCanvasStop) r.set_canvas_stop() = body;
    return r;
  }

  dovek_async::Runtime rt{2, 2};
  dovek_testing::TempDir dir;
  fs::path top, transcript, launcher;
  dovek_app_server::server_testing::TestClient client{rt.executor()};
  std::shared_ptr<dovek_app_server::canvas_recovery::Handoff> handoff =
      std::make_shared<dovek_app_server::canvas_recovery::Handoff>(rt.blocking_executor(), rt.loop(0));
  std::shared_ptr<dovek_app_server::hub::SessionHub> hub =
      dovek_app_server::hub::SessionHub::with_idle_timeout(std::chrono::hours(1), handoff);
  std::string thread_id, saved_session;
  // The credentials of the latest connection.
  std::shared_ptr<dovek_app_server::api::identity::test_support::FakeCredentials> credentials;
};

TEST_F(CanvasChatTest, TheChatsCanvasesListedAndActedOn) {
  auto app = connect(/*with_library=*/false, /*with_toolchain=*/true);
  ASSERT_NO_FATAL_FAILURE(resume_saved(app));
  const std::string& session = saved_session;
  const std::string account = app->installed_session()->account_id();
  const fs::path starts = top / "work" / "c1" / ".fake-dev-starts";

  auto listed = call(app, canvas_list());
  ASSERT_TRUE(listed.canvas_list_response()) << outcome(listed);
  const auto& canvases = listed.canvas_list_response()->canvases;
  ASSERT_EQ(canvases.size(), 64u);
  EXPECT_EQ(canvases[0].id, kC2);
  EXPECT_EQ(canvases[1].id, kC1);
  EXPECT_EQ(canvases[63].id, "n8");

  v1::Request other;
  other.set_canvas_list_request().thread_id = "another-thread";
  EXPECT_EQ(outcome(call(app, std::move(other))), "3: unknown thread_id");

  // An Inspect without a handed-over preview only reports: nothing runs yet.
  auto idle = call(app, canvas(v1::Request::kCanvasState, kC1));
  ASSERT_TRUE(idle.canvas_preview()) << outcome(idle);
  EXPECT_FALSE(idle.canvas_preview()->running());
  EXPECT_FALSE(fs::exists(starts));

  ASSERT_TRUE(
      dovek_testing::block_on_value(rt.executor(), handoff->hand_off(app->paths(), {{session, account, {kC1}}})));
  auto inspected = call(app, canvas(v1::Request::kCanvasState, kC1));
  ASSERT_TRUE(inspected.canvas_preview()) << outcome(inspected);
  EXPECT_EQ(inspected.canvas_preview()->canvas->title, "One");
  EXPECT_FALSE(inspected.canvas_preview()->library_format);
  // The handed-over preview was opened again by the chat's own canvas manager, so its record
  // is gone.
  EXPECT_EQ(dovek_testing::read_file(starts), "start\n");
  EXPECT_EQ(dovek_testing::block_on_value(rt.executor(), handoff->pending(app->paths(), session, account, kC1)), false);
  const auto* running = inspected.canvas_preview()->running();
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->url.starts_with("http://127.0.0.1:")) << running->url;
  EXPECT_EQ(running->source_status, v1::CanvasSourceStatus::Current);
  // The open answers once the server has announced itself; its first build report follows on its
  // own time, and then reads as revision 1, current.
  std::optional<v1::CanvasRunning> built;
  EXPECT_TRUE(dovek_testing::wait_until([&] {
    auto state = call(app, canvas(v1::Request::kCanvasState, kC1));
    if (state.canvas_preview() && state.canvas_preview()->running()) built = *state.canvas_preview()->running();
    return built && built->rendered_revision == 1;
  }));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->rendered_revision, 1u);
  EXPECT_EQ(built->source_status, v1::CanvasSourceStatus::Current);
  EXPECT_EQ(built->url, running->url);

  EXPECT_EQ(outcome(call(app, canvas(v1::Request::kCanvasOpen, kC2))),
            "7: This Canvas folder is outside the allowed workspace.");
  EXPECT_EQ(outcome(call(app, canvas(v1::Request::kCanvasStop, "missing"))),
            "5: This Canvas is not registered in this chat.");
  // Opening again reuses the running server.
  auto opened = call(app, canvas(v1::Request::kCanvasOpen, kC1));
  ASSERT_TRUE(opened.canvas_preview()) << outcome(opened);
  ASSERT_TRUE(opened.canvas_preview()->running());
  EXPECT_EQ(opened.canvas_preview()->running()->url, running->url);
  EXPECT_EQ(dovek_testing::read_file(starts), "start\n");
  // A stop gives the canvas's recovery up and ends its server.
  ASSERT_TRUE(
      dovek_testing::block_on_value(rt.executor(), handoff->hand_off(app->paths(), {{session, account, {kC1}}})));
  auto stopped = call(app, canvas(v1::Request::kCanvasStop, kC1));
  ASSERT_TRUE(stopped.canvas_preview()) << outcome(stopped);
  EXPECT_FALSE(stopped.canvas_preview()->running());
  EXPECT_EQ(dovek_testing::block_on_value(rt.executor(), handoff->pending(app->paths(), session, account, kC1)), false);

  // A folder whose canvas.json carries another id than the chat's reference is refused.
  std::ofstream(top / "work" / "c1" / "canvas.json")
      << R"({"version":2,"id":")" << kC2 << R"(","title":"One","format":"canvas"})";
  EXPECT_EQ(outcome(call(app, canvas(v1::Request::kCanvasOpen, kC1))),
            "3: This Canvas identity belongs to another source folder.");
}

// A retirement hands the chat's open preview over: the session's preview server is no work that
// keeps the server from retiring, though it is a background command of the session's working
// summary; the canvas is recorded for the next server, and its server is asked to save and stop.
TEST_F(CanvasChatTest, ARetirementHandsTheChatsOpenPreviewOver) {
  auto app = connect(/*with_library=*/false, /*with_toolchain=*/true);
  ASSERT_NO_FATAL_FAILURE(resume_saved(app));
  const std::string& session = saved_session;
  const std::string account = app->installed_session()->account_id();
  auto opened = call(app, canvas(v1::Request::kCanvasOpen, kC1));
  ASSERT_TRUE(opened.canvas_preview() && opened.canvas_preview()->running()) << outcome(opened);
  auto live = app->native_session();
  ASSERT_TRUE(live);
  // As after a turn, the session's turns run their commands on the manager that serves the
  // preview.
  (*live)->turns().adopt_shells(**live, dovek_tools::shell_process::ShellProcessManager::without_session());
  auto working = dovek_async::spawn(rt.executor(), (*live)->keeps_loaded()).wait();
  ASSERT_TRUE(working);
  EXPECT_EQ(working->kinds, std::vector<v1::WorkKind>{v1::WorkKind::BackgroundCommands});

  namespace stop = dovek_app_server::hub;
  auto retiring = [](std::shared_ptr<stop::StopHub> view,
                     dovek_config::paths::Paths paths) -> dovek_async::Async<std::expected<bool, std::string>> {
    auto snapshot_op = view->snapshot_sessions();
    auto snapshot = co_await std::move(snapshot_op);
    auto op = stop::retire(snapshot, *view, paths);
    auto retired = co_await std::move(op);
    if (!retired) co_return std::unexpected(retired.error().to_string());
    co_return *retired;
  };
  auto retired = dovek_async::spawn(rt.executor(), retiring(stop::stop_view(hub), app->paths())).wait();
  ASSERT_TRUE(retired) << retired.error();
  EXPECT_TRUE(*retired);
  EXPECT_EQ(dovek_testing::block_on_value(rt.executor(), handoff->pending(app->paths(), session, account, kC1)), true);
  const std::string shutdowns = dovek_testing::read_file(top / "work" / "c1" / ".fake-shutdown.log");
  EXPECT_NE(shutdowns.find(R"("path": "/_velmora/canvas/shutdown")"), std::string::npos) << shutdowns;
  auto after = call(app, canvas(v1::Request::kCanvasStop, kC1));
  ASSERT_TRUE(after.canvas_preview()) << outcome(after);
  EXPECT_FALSE(after.canvas_preview()->running());
  EXPECT_FALSE(dovek_async::spawn(rt.executor(), (*live)->keeps_loaded()).wait());
}

// A preview a client opened before the chat ran any turn ends with the session: its server's
// follower keeps the session's process manager, so nothing else would stop it.
TEST_F(CanvasChatTest, AChatsPreviewEndsWithItsSession) {
  auto app = connect(/*with_library=*/false, /*with_toolchain=*/true);
  ASSERT_NO_FATAL_FAILURE(resume_saved(app));
  auto opened = call(app, canvas(v1::Request::kCanvasOpen, kC1));
  ASSERT_TRUE(opened.canvas_preview() && opened.canvas_preview()->running()) << outcome(opened);
  const fs::path folder = top / "work" / "c1";
  auto serving = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code gone;
      if (fs::read_symlink(entry.path() / "cwd", gone) == folder) ++n;
    }
    return n;
  };
  EXPECT_GT(serving(), 0u);
  dovek_async::spawn(rt.executor(), hub->shutdown()).wait();
  EXPECT_TRUE(dovek_testing::wait_until([&] { return serving() == 0; }, std::chrono::seconds(10)));
}

// A host without a canvas toolchain bundle refuses to open a chat canvas's preview with the
// toolchain's own text and keeps its handoff record; reports and stops find nothing running.
TEST_F(CanvasChatTest, AHostWithoutPreviewsRefusesToOpenThem) {
  auto app = connect();
  ASSERT_NO_FATAL_FAILURE(resume_saved(app));
  const std::string& session = saved_session;
  const std::string account = app->installed_session()->account_id();
  const std::string missing =
      "3: spawn failed: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.";
  EXPECT_EQ(outcome(call(app, canvas(v1::Request::kCanvasOpen, kC1))), missing);
  ASSERT_TRUE(
      dovek_testing::block_on_value(rt.executor(), handoff->hand_off(app->paths(), {{session, account, {kC1}}})));
  EXPECT_EQ(outcome(call(app, canvas(v1::Request::kCanvasState, kC1))), missing);
  EXPECT_EQ(dovek_testing::block_on_value(rt.executor(), handoff->pending(app->paths(), session, account, kC1)), true);
  auto stopped = call(app, canvas(v1::Request::kCanvasStop, kC1));
  ASSERT_TRUE(stopped.canvas_preview()) << outcome(stopped);
  EXPECT_FALSE(stopped.canvas_preview()->running());
}

// Every action on a chat canvas waits while the chat's canvas hold is kept (a clear moving the
// chat's processes, a shell stop, another canvas action), then goes on; this host has no preview
// registry, so an Open ends at the toolchain's refusal.
TEST_F(CanvasChatTest, ChatCanvasActionsWaitForTheCanvasLock) {
  auto app = connect();
  ASSERT_NO_FATAL_FAILURE(resume_saved(app));
  auto session = app->native_session();
  ASSERT_TRUE(session);
  struct Row {
    uint32_t method;
    std::string outcome;
  };
  const Row rows[] = {
      {v1::Request::kCanvasOpen,
       "3: spawn failed: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV "
       "bundle."},
      {v1::Request::kCanvasState, "ok"},
      {v1::Request::kCanvasStop, "ok"},
      {v1::Request::kCanvasStop, "5: This Canvas is not registered in this chat."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outcome);
    std::optional held(dovek_app_server::live::hold_testing::hold_now(rt.executor(), (*session)->canvas_hold()));
    auto request = canvas(row.method, row.outcome.starts_with("5:") ? "missing" : kC1);
    request.id = 9;
    auto task = dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(app, std::move(request)));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(task.is_finished());
    held.reset();
    auto reply = task.wait();
    EXPECT_EQ(outcome(reply), row.outcome);
    if (const auto* preview = reply.canvas_preview()) {
      EXPECT_FALSE(preview->running());
    }
  }
  // The hold is free again once each action has answered.
  EXPECT_TRUE(dovek_app_server::live::hold_testing::is_free(rt.executor(), (*session)->canvas_hold()));
}

// Who may act on a library visual: with no thread anyone, with a thread only its own viewer.
TEST_F(CanvasChatTest, ALibraryVisualChecksTheThreadItNames) {
  auto mine = connect(/*with_library=*/true);
  auto theirs = connect();
  v1::Request resume_mine, resume_theirs;
  resume_mine.set_thread_resume_request().session_id = kSaved;
  resume_theirs.set_thread_resume_request().session_id = kOther;
  auto own = call(mine, std::move(resume_mine));
  auto other = call(theirs, std::move(resume_theirs));
  ASSERT_TRUE(own.thread_info() && other.thread_info()) << outcome(own) << outcome(other);

  thread_id = "";
  auto without = call(mine, canvas(v1::Request::kCanvasState, "v1"));
  ASSERT_TRUE(without.canvas_preview()) << outcome(without);
  EXPECT_EQ(without.canvas_preview()->library_format, v1::VisualFormat::Note);
  thread_id = own.thread_info()->thread_id;
  EXPECT_EQ(outcome(call(mine, canvas(v1::Request::kCanvasState, "v1"))), "ok");
  thread_id = other.thread_info()->thread_id;
  EXPECT_EQ(outcome(call(mine, canvas(v1::Request::kCanvasState, "v1"))), "3: unknown thread_id");
}

// The refusals that need no preview: a chat never saved has no canvases to list or act on, a
// library visual asked for from a thread of another account is not served, and a client from
// another machine gets no visual library.
TEST_F(CanvasChatTest, RefusalsBeforeAnyPreview) {
  auto app = connect(/*with_library=*/true);
  v1::Request start;
  start.set_thread_start_request().cwd = (top / "work").string();
  auto started = call(app, std::move(start));
  ASSERT_TRUE(started.thread_info()) << outcome(started);
  thread_id = started.thread_info()->thread_id;
  EXPECT_EQ(outcome(call(app, canvas_list())), "3: This chat has no saved Canvas references.");
  EXPECT_EQ(outcome(call(app, canvas(v1::Request::kCanvasStop, kC1))), "3: This chat has no saved Canvas references.");

  // The library is now another account's than the thread's.
  credentials->signed_in = "acct-other";
  EXPECT_EQ(outcome(call(app, canvas(v1::Request::kCanvasState, "v1"))),
            "7: This visual belongs to a different account.");
  thread_id = "";
  EXPECT_EQ(outcome(call(app, canvas(v1::Request::kCanvasState, "v1"))), "ok");

  auto remote = connect(/*with_library=*/true, /*with_toolchain=*/false, /*remote=*/true);
  credentials->signed_in = "acct";
  v1::Request page;
  page.set_canvas_list_request().library = v1::VisualLibraryQuery{};
  EXPECT_EQ(outcome(call(remote, std::move(page))), "7: Visuals open on their execution host.");
  EXPECT_EQ(outcome(call(remote, canvas(v1::Request::kCanvasState, "v1"))),
            "7: Canvas previews currently open on the computer hosting this chat.");
}

// A saved chat whose transcript cannot be read any more lists no canvases and acts on none.
TEST_F(CanvasChatTest, AnUnreadableTranscriptIsTheCollectionsFailure) {
  auto app = connect();
  ASSERT_NO_FATAL_FAILURE(resume_saved(app));
  std::ofstream(transcript, std::ios::app) << R"({"ts":"2026-03-01T10:00:03Z","kind":"canvas","data":)"
                                           << "\n";
  EXPECT_EQ(outcome(call(app, canvas_list())), "6: Could not read this chat's Canvas collection.");
  EXPECT_EQ(outcome(call(app, canvas(v1::Request::kCanvasState, kC1))),
            "6: Could not read this chat's Canvas collection.");
}

// The login is not read as a turn's host is made, on the loop, for every turn: the library
// of the signed-in account is found when the turn looks a visual up, on the blocking pool.
TEST_F(CanvasChatTest, ATurnsVisualsReadTheLoginOnlyWhenOneIsLookedUp) {
  struct CountingCredentials final : dovek_app_server::api::identity::test_support::FakeCredentials {
    std::optional<std::string> signed_in_account() const override {
      ++reads;
      return FakeCredentials::signed_in_account();
    }
    mutable std::atomic<int> reads = 0;
  };
  auto counting = std::make_shared<CountingCredentials>();
  counting->signed_in = "acct";
  auto app = connect(/*with_library=*/true, /*with_toolchain=*/false, /*remote=*/false, counting);
  const int before = counting->reads.load();
  const auto host = turn_host(*app);
  ASSERT_TRUE(host.visuals);
  EXPECT_EQ(counting->reads.load(), before);
  auto found = host.visuals->find("v1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->source, "/lib/v1");
  EXPECT_EQ((*found)->format, "note");
  EXPECT_EQ(counting->reads.load(), before + 1);
  auto missing = host.visuals->find("v9");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A library visual is not served while a stop or a retirement holds the server's gate or once it
// has closed the server; the handler never waits for the gate it was admitted through.
TEST_F(CanvasChatTest, NoLibraryVisualWhileTheHostRestarts) {
  auto app = connect(/*with_library=*/true);
  auto inspect = [&] {
    auto op = dovek_app_server::api::canvas_requests::handle_canvas_request(
        app, dovek_app_server::api::canvas_requests::Action::Inspect,
        {.thread_id = "", .canvas_id = "v1", .register_copy_folder = std::nullopt});
    auto reply = dovek_async::spawn(rt.executor(), std::move(op)).wait();
    return reply ? std::string("ok")
                 : std::to_string(static_cast<int>(reply.error().code)) + ": " + reply.error().message;
  };
  EXPECT_EQ(inspect(), "ok");
  {
    using Hold = dovek_app_server::hub::SessionHub::GateHold;
    auto hold =
        dovek_async::spawn(
            rt.executor(),
            [](std::shared_ptr<dovek_app_server::hub::SessionHub> hub) -> dovek_async::Async<std::shared_ptr<Hold>> {
              auto op = hub->hold_gate();
              co_return std::make_shared<Hold>(co_await std::move(op));
            }(hub))
            .wait();
    EXPECT_EQ(inspect(), "6: The local host is restarting.");
    hold->close();
  }
  EXPECT_EQ(inspect(), "6: The local host is restarting.");
}

}  // namespace

}  // namespace dovek_app_server::api
