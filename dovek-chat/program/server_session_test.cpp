/*
 * Checks how sessions are opened, read back and opened again after a loss, at three depths: plain
 * calls over a temporary store, one client joined to an in-process server the test answers by
 * hand, and a whole chat host talking to a scripted daemon. The daemon tests judge an open by what
 * it returns and by the request lines the daemon wrote down, so the order of requests is part of
 * what they pin. The host's terminal server factory counts its calls and then fails, which makes a
 * turn to the terminal visible as a number and a known error. The session task tests add the
 * interface's own session on top and reach its state through one loop.
 */
#include "dovek-chat/program/server_session.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "daemon-link/link.h"
#include "daemon-link/paths.h"
#include "dovek-chat/session/session.h"
#include "dovek-client/client_testing.h"
#include "session-store/format/header.h"
#include "session-store/format/line.h"
#include "testing/block_on.h"
#include "testing/fake_daemon.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_chat::program::server_session {
namespace {

namespace format = dovek_session_store::format;
namespace fake = dovek_testing::fake_daemon;
namespace fs = std::filesystem;
namespace tui = dovek_chat::session;
namespace v1 = dovek_protocol::v1;
using namespace std::chrono_literals;

// The fake daemon's one session.
constexpr const char* kSession = "0b6f2a4e-5d1c-4f7a-9e3b-2c8d7a6f5e41";

// A saved session with only its header.
void save(const dovek_config::paths::Paths& paths, const std::string& id, const std::string& model) {
  // Only the id and the model differ between saved sessions; the tests tell by the model which
  // file was loaded.
  format::SessionMeta meta;
  meta.id = id;
  meta.model_provider = "velmora";
  meta.model = model;
  meta.cli_version = "0.1.0";
  meta.cwd = "/w";
  auto line = format::encode_line({.turn_id = std::nullopt,
                                   .ts = dovek_formats::Timestamp::from_unix(1000),
                                   .item = format::SessionItem::make<format::ItemKind::Meta>(meta)});
  // The temporary stream closes at the end of this statement, so the file is whole before a caller
  // reads it. The sessions directory must exist by then, because a stream that could not open its
  // file drops the write without an error.
  std::ofstream(paths.sessions_dir() / ("rollout-" + id + ".jsonl")) << *line;
}

// The first two ids share exactly the six characters 0192a3 and part at the seventh, so the
// shortest prefix allowed still matches both. The third id shares nothing with them and can be
// found alone.
TEST(LocalHistory, OpensBySixCharacterPrefixAndReportsTheStoresRefusals) {
  dovek_testing::TempDir dir;
  auto paths = *dovek_config::paths::Paths::from_root(dir.path());
  std::filesystem::create_directories(paths.sessions_dir());
  save(paths, "0192a3b4-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-b");
  save(paths, "0192a3c5-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-c");
  save(paths, "7f00aa11-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-7");

  // Blanks around the id and upper case are forgiven: this still finds the session that begins
  // with 7f00aa.
  auto unique = load_local_history(paths, " 7F00AA ");
  ASSERT_TRUE(unique.has_value());
  ASSERT_TRUE(unique->has_value());
  EXPECT_EQ((*unique)->meta.model, "model-7");

  // No match is a success that holds an empty optional, so the outer and the inner value are
  // checked apart.
  auto none = load_local_history(paths, "abcdef");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto two = load_local_history(paths, "0192a3");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "ambiguous session id (matched 2 sessions)");

  // These four characters would match two sessions as well, yet the answer is about the length: a
  // short prefix is refused as such and not reported as ambiguous.
  auto short_id = load_local_history(paths, "0192");
  ASSERT_FALSE(short_id.has_value());
  EXPECT_EQ(short_id.error().message(), "prefix too short: need at least 6 hex chars, got 4");
}

// The desktop name comes from the folder that holds the socket: /run/desk/runtime.sock is shown as
// desk.
TEST(ReachOf, ShowsEachTargetAsTheInterfaceReachesIt) {
  EXPECT_EQ(dovek_tui::server_session::display(reach_of(host::DaemonTarget{"0.1.116"})), "Dovek daemon v0.1.116");
  EXPECT_EQ(
      dovek_tui::server_session::display(reach_of(host::desktop::DesktopTarget{.socket = "/run/desk/runtime.sock"})),
      "Desktop (desk)");
  EXPECT_EQ(dovek_tui::server_session::display(reach_of(host::TerminalTarget{"--no-daemon"})),
            "this terminal only (--no-daemon)");
}

// Only the thread and the text matter to the callers; the turn and input ids are fixed fillers.
v1::Notification steered(std::string thread, std::string text) {
  v1::Notification n;
  n.set_turn_steered() = v1::TurnSteered{.thread_id = std::move(thread), .turn_id = "t", .input_id = "i", .text = text};
  return n;
}

// A session on an in-process server that the test answers.
struct Paired {
  // Declared first so that it is destroyed last: the server and the connection below were both
  // made on this runtime.
  dovek_async::Runtime rt{2, 1};
  std::optional<dovek_client::client_testing::FakeServer> server;
  std::optional<SessionConnection> connection;

  // One end of the frame pair goes to the client and the other to the server, so whatever the
  // client sends waits for the test to take it. Nothing is answered by itself: a call that makes a
  // request ends only after the test has sent a response.
  Paired() {
    auto [frames, peer] = dovek_client::transport::Frames::pair(rt.executor());
    auto started = dovek_client::SessionClient::create(rt.executor(), std::move(frames));
    server.emplace(rt, std::move(peer));
    v1::Response reply;
    reply.set_thread_info().thread_id = "thread-1";
    // The backlog starts with one steer, which lets a test see that older notifications stay ahead
    // of those taken from the queue.
    connection.emplace(SessionConnection{.opened = {.client = std::move(started.client),
                                                    .notifications = std::move(started.notifications),
                                                    .initialized = {},
                                                    .reply = std::move(reply)},
                                         .target = host::DaemonTarget{"0.1.116"},
                                         .buffered = {steered("thread-1", "before")}});
  }
};

// Follows one call from request to result: the backlog grows in order of arrival, the texts are
// picked from all of it, and the transcript handed in comes back.
TEST(SyncBackgroundShells, AppendsWhatWaitsAndGathersTheSessionsSteers) {
  Paired p;
  format::SessionMeta meta;
  meta.model = "kept";
  dovek_session_store::reader::LoadedSession loaded;
  loaded.meta = meta;
  std::optional<std::expected<Synced<LocalTranscript>, tui::ServerTurnError>> out;
  // Spawned and not waited for here, because the call cannot end before the answer that this same
  // thread sends further down.
  auto task = dovek_async::spawn(p.rt.executor(),
                                 dovek_async::into(sync_background_shells(std::move(*p.connection), loaded), out));
  auto request = p.server->take();
  ASSERT_TRUE(request && request->request() && request->request()->shell_list_request());
  EXPECT_EQ(request->request()->shell_list_request()->thread_id, "thread-1");
  // Three notifications wait in the queue before the answer.
  v1::ServerFrame n;
  n.set_notification() = steered("thread-1", "during");
  ASSERT_TRUE(p.server->send(n));
  // A steer of another thread must land in the backlog but not among the texts.
  n.set_notification() = steered("thread-2", "elsewhere");
  ASSERT_TRUE(p.server->send(n));
  n.set_notification().set_turn_started().thread_id = "thread-1";
  ASSERT_TRUE(p.server->send(n));
  v1::ServerFrame answer;
  auto& response = answer.set_response();
  // The response repeats the id of the request, which is how the client knows which call it
  // answers.
  response.id = request->request()->id;
  response.set_shell_processes();
  ASSERT_TRUE(p.server->send(answer));
  task.wait();
  auto& synced = *out;
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_EQ(synced->texts, (std::vector<std::string>{"before", "during"}));
  // One notification from before and three from the queue make four. The steer of thread-2 stands
  // at index 2, after "before" and "during", and the started turn at index 3.
  ASSERT_EQ(synced->session.buffered.size(), 4u);
  EXPECT_EQ(synced->session.buffered[2].turn_steered()->text, "elsewhere");
  EXPECT_TRUE(synced->session.buffered[3].turn_started());
  ASSERT_TRUE(synced->beside);
  EXPECT_EQ(synced->beside->meta.model, "kept");
}

// Only a session of another maker's agent skips the list: a backend number this program does not
// know is not taken for one.
TEST(SyncBackgroundShells, AsksForTheListUnlessAnExternalAgentRunsTheSession) {
  // A case without a backend leaves the settings of the thread unset altogether, which must count
  // as a session that has shells to list.
  const struct {
    const char* name;
    std::optional<int32_t> backend;
    bool asks;
  } cases[] = {
      {"no settings", std::nullopt, true},
      {"this program's engine", 0, true},
      {"Codex", 2, false},
      {"Claude Code", 4, false},
      {"a number this program does not know", 9, true},
  };
  // Each case gets its own pair, since the call consumes the connection and a request left over
  // from one case would be taken for the next one's.
  for (const auto& c : cases) {
    Paired p;
    if (c.backend) p.connection->opened.reply.thread_info()->settings.emplace().backend = v1::Backend{*c.backend};
    std::optional<std::expected<Synced<LocalTranscript>, tui::ServerTurnError>> out;
    auto task = dovek_async::spawn(
        p.rt.executor(), dovek_async::into(sync_background_shells(std::move(*p.connection), LocalTranscript{}), out));
    std::optional<v1::ClientFrame> request;
    (void)dovek_testing::wait_until([&] {
      // Ends on a request or on the end of the task, whichever comes first. The cases that skip
      // the list never send a request, so waiting for one alone would only run out the time.
      request = p.server->take_ready();
      return request || task.is_finished();
    });
    if (c.asks) {
      ASSERT_TRUE(request && request->request() && request->request()->shell_list_request()) << c.name;
      v1::ServerFrame answer;
      auto& response = answer.set_response();
      response.id = request->request()->id;
      response.set_shell_processes();
      ASSERT_TRUE(p.server->send(answer)) << c.name;
    }
    // In a case that must not ask, a task still running here is waiting for an answer the test
    // will not send, and the wait below would hang. Failing first gives the name of the case
    // instead.
    ASSERT_TRUE(task.is_finished() || c.asks) << c.name << ": the list was asked for";
    task.wait();
    ASSERT_TRUE(*out) << c.name;
    // Holds for both kinds of case: one request at most, and none after the answer.
    EXPECT_FALSE(p.server->take_ready()) << c.name;
  }
}

// Goes through finish_open and not sync_background_shells, so it also covers the turn error
// becoming the CliError the interface shows. Both cases send the same server text: code 2 lets it
// through, while code 6 replaces it with the general advice to try again.
TEST(SyncBackgroundShells, ARefusedListEndsWithTheTurnError) {
  struct Case {
    const char* name;
    int32_t code;
    std::string shown;
  } cases[] = {
      {"an ordinary refusal", 2, "no shells for you"},
      {"a busy server", 6, "The Dovek server could not do that; try again."},
  };
  for (const auto& c : cases) {
    Paired p;
    std::optional<std::expected<OpenedSession, velmora_program::CliError>> out;
    auto task = dovek_async::spawn(p.rt.executor(),
                                   dovek_async::into(finish_open(std::move(*p.connection), std::nullopt), out));
    auto request = p.server->take();
    ASSERT_TRUE(request && request->request()) << c.name;
    v1::ServerFrame answer;
    auto& response = answer.set_response();
    response.id = request->request()->id;
    response.set_error() = v1::Error{static_cast<v1::ErrorCode>(c.code), "no shells for you"};
    ASSERT_TRUE(p.server->send(answer)) << c.name;
    task.wait();
    auto& opened = *out;
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().display(), c.shown) << c.name;
  }
}

// The chat against the scripted daemon on its real control socket, with the local store beside it.
class OpenSessionTest : public dovek_testing::TempHomeTest {
 protected:
  // Made up front because save does not create the folder it writes to.
  OpenSessionTest() { fs::create_directories(paths().sessions_dir()); }
  // The body of a destructor runs before any member goes, so the daemon and then the runtime stop
  // while the event receiver and the counter still exist. The factory made in chat_host reaches
  // that counter through this fixture.
  ~OpenSessionTest() override {
    daemon_.reset();
    rt_.stop();
  }

  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }

  // Blocks the test's thread until the operation has ended on the runtime and hands back its
  // value.
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt_.executor(), std::move(op));
  }

  // Must return void, as a fatal assertion is allowed only in such a function. It also leaves only
  // this helper when the script does not parse, not the test that called it.
  void start_daemon(std::string_view script) {
    auto parsed = fake::parse(script);
    ASSERT_TRUE(parsed.script) << parsed.error;
    requests_ = home() / "requests";
    // The daemon and the link in chat_host are given the same state root, and that is how the two
    // find each other.
    daemon_.emplace(fake::Options{.state_root = state_root(),
                                  .script = std::move(*parsed.script),
                                  .record = std::nullopt,
                                  .requests = requests_});
  }

  // A host whose daemon link reaches the fake; its terminal server cannot be made.
  std::shared_ptr<host::ChatHost> chat_host() {
    // Each call makes a separate host with its own link, and so its own count of losses, but all
    // of them share the fixture's counter of terminal servers.
    auto h = std::make_shared<host::ChatHost>(paths());
    h->cwd = home();
    h->link = std::make_shared<dovek_daemon_link::DaemonLink>(dovek_daemon_link::DaemonPaths::create(state_root()),
                                                              std::nullopt, dovek_daemon_link::Launch{});
    // Captures the fixture itself, so a host must not be used after the test has ended.
    h->server_factory = [this]()
        -> dovek_async::Async<std::expected<std::unique_ptr<host::TerminalServer>, velmora_program::CliError>> {
      ++terminal_servers_;
      co_return std::unexpected(velmora_program::CliError("no terminal server here"));
    };
    auto [tx, rx] = app::event::channel();
    h->attach_events(tx);
    events_.emplace(std::move(rx));
    return h;
  }

  // The event channel here is not the host's own. Its receiver lives until this function returns,
  // which covers the whole open because run blocks.
  [[nodiscard]] std::expected<OpenedSession, velmora_program::CliError> open(const std::shared_ptr<host::ChatHost>& h,
                                                                             OpenRequest request) {
    auto [tx, rx] = app::event::channel();
    auto route = open_route(h, paths(), tx, rt_.blocking_executor());
    return run(route(std::move(request)));
  }

  // Reads the daemon's record from its beginning each time, so the result holds all requests since
  // start_daemon and not just the new ones. A failure to write the record is reported first, so
  // that it is not mistaken for a request that was never made.
  std::vector<std::string> request_lines() const {
    if (auto failed = daemon_->requests_error()) ADD_FAILURE() << "the fake daemon: " << *failed;
    std::vector<std::string> lines;
    std::istringstream in(dovek_testing::read_file(requests_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> notices() {
    std::vector<std::string> out;
    while (auto e = events_->try_recv())
      if (auto* n = std::get_if<app::event::NoticeText>(&*e)) out.push_back(n->text);
    return out;
  }

  // The fake's folder made private, as a desktop server's is.
  host::desktop::DesktopTarget desktop_target() const {
    // Resolving the path fails when the folder does not exist, so call this after start_daemon, as
    // both users do. The socket is the daemon's own, which lets one fake play the desktop server
    // too.
    const auto dir = fs::canonical(state_root() / "app-server");
    ::chmod(dir.c_str(), 0700);
    return host::desktop::DesktopTarget{.socket = dir / "control.sock", .identity = "fake-installation", .open = {}};
  }

  // Declared before the daemon and the event receiver so that it outlives them when the members
  // are destroyed.
  dovek_async::Runtime rt_{2, 1};
  std::optional<fake::Daemon> daemon_;
  fs::path requests_;
  // Goes up at each call of the factory, before the refusal, so it counts attempts and not
  // servers.
  int terminal_servers_ = 0;
  std::optional<app::event::AppEventReceiver> events_;
};

// The prefix does two jobs: it finds the saved file and travels to the daemon as it was given, not
// completed to the full id. The daemon answers with its one session whatever was asked, which is
// why the id checked below is another.
TEST_F(OpenSessionTest, APrimaryOpenOnTheDaemonLoadsTheTranscriptByPrefix) {
  start_daemon("");
  save(paths(), "7f00aa11-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-7");
  auto h = chat_host();
  auto opened =
      open(h, OpenRequest{.kind = OpenRequest::Kind::Primary, .target = std::nullopt, .session_id = "7f00aa"});
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(opened->transcript);
  EXPECT_EQ(opened->transcript->meta.model, "model-7");
  EXPECT_FALSE(opened->history);
  EXPECT_TRUE(opened->texts.empty());
  EXPECT_EQ(dovek_tui::server_session::display(reach_of(opened->connection.target)), "Dovek daemon v0.1.116");
  EXPECT_EQ(opened->connection.info().session_id, kSession);
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"initialize velmora-tui", "thread_resume 7f00aa", "shell_list thread-1"}));
  EXPECT_EQ(terminal_servers_, 0);
}

// The launch request takes the place of the resume, so the session id given beside it reaches
// neither the store nor the daemon.
TEST_F(OpenSessionTest, AFreshSessionStartsWithoutReadingTheStore) {
  start_daemon("");
  // An ambiguous prefix would fail a read of the store; a start reads none.
  save(paths(), "0192a3b4-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-b");
  save(paths(), "0192a3c5-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-c");
  auto h = chat_host();
  v1::Request start;
  start.set_thread_start_request().model = "model-n";
  auto opened = open(h, OpenRequest{.kind = OpenRequest::Kind::Primary,
                                    .target = std::nullopt,
                                    .session_id = "0192a3",
                                    .launch = std::move(start)});
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_FALSE(opened->transcript);
  EXPECT_FALSE(opened->history);
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"initialize velmora-tui", "thread_start", "shell_list thread-1"}));
}

// No match and two matches part ways here: the first is a session without a transcript, the second
// an error for the whole open. The two opens use different kinds, and both read the local store
// since both end on the daemon.
TEST_F(OpenSessionTest, TheLocalStoreDecidesWhatAnIdMeans) {
  start_daemon("");
  save(paths(), "0192a3b4-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-b");
  save(paths(), "0192a3c5-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-c");
  auto h = chat_host();
  // Matching none: the session opens without a transcript.
  auto none = open(h, OpenRequest{.kind = OpenRequest::Kind::AtReachWithHistory,
                                  .target = host::DaemonTarget{"0.1.116"},
                                  .session_id = "abcdef"});
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(none->transcript);
  EXPECT_FALSE(none->history);
  // Matching two: the store's refusal ends the open.
  auto two = open(h, OpenRequest{.kind = OpenRequest::Kind::Primary, .target = std::nullopt, .session_id = "0192a3"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().display(), "ambiguous session id (matched 2 sessions)");
}

// Both sources have something to give, a scripted history on the daemon and a matching file in the
// store, so an empty result can only mean that neither was used.
TEST_F(OpenSessionTest, AtReachReadsNoHistoryFromEitherSource) {
  start_daemon("history never read\n");
  save(paths(), "7f00aa11-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-7");
  auto h = chat_host();
  auto opened = open(
      h,
      OpenRequest{.kind = OpenRequest::Kind::AtReach, .target = host::DaemonTarget{"0.1.116"}, .session_id = "7f00aa"});
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_FALSE(opened->transcript);
  EXPECT_FALSE(opened->history);
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"initialize velmora-tui", "thread_resume 7f00aa", "shell_list thread-1"}));
}

TEST_F(OpenSessionTest, ADesktopSessionsHistoryIsPagedFromItsServer) {
  // The first item comes in three pieces, the second after it in the last reply.
  start_daemon(
      "history a first message long enough to split\n"
      "history the second\n"
      "history-piece 20\n");
  // A file with the very same id lies in the local store. The transcript must stay empty all the
  // same, which shows that the kind of server picks the source and not whether a file happens to
  // exist.
  save(paths(), "0b6f2a4e-5d1c-4f7a-9e3b-2c8d7a6f5e41", "local-only");
  auto h = chat_host();
  auto opened = open(
      h,
      OpenRequest{.kind = OpenRequest::Kind::AtReachWithHistory, .target = desktop_target(), .session_id = kSession});
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_FALSE(opened->transcript);
  ASSERT_TRUE(opened->history);
  ASSERT_EQ(opened->history->size(), 2u);
  EXPECT_EQ((*opened->history)[0].user_message()->text, "a first message long enough to split");
  EXPECT_EQ((*opened->history)[1].user_message()->text, "the second");
  EXPECT_TRUE(std::holds_alternative<dovek_tui::server_session::reach::Desktop>(reach_of(opened->connection.target)));
  // The first read names no item and starts at 0. With pieces of 20, the next two go on inside
  // item 0 at 20 and at 40, and the last of them also brings the second item, so no fourth read
  // follows. The shells are listed only after the history is complete.
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"initialize velmora-tui", std::string("thread_resume ") + kSession,
                                      "history_read thread-1 - 0", "history_read thread-1 0 20",
                                      "history_read thread-1 0 40", "shell_list thread-1"}));
}

// The session itself was resumed without trouble; a refusal of the last step still fails the whole
// open, and no half-opened session is returned.
TEST_F(OpenSessionTest, AFailedShellListEndsTheOpen) {
  // The fake refuses as an internal failure, which the interface asks to try again.
  start_daemon("shell-list-error the shells are unavailable\n");
  auto h = chat_host();
  auto opened =
      open(h, OpenRequest{.kind = OpenRequest::Kind::Primary, .target = std::nullopt, .session_id = kSession});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "The Dovek server could not do that; try again.");
}

TEST_F(OpenSessionTest, ALostSessionOpensAgainWhereItsChatSendsIt) {
  start_daemon("");
  // This file is what makes the session one that can be resumed. Without it the daemon is asked
  // for a fresh start, as the next test shows.
  save(paths(), kSession, "m");
  // This lambda hides the fixture's function of the same name, so the call inside has to go
  // through this.
  auto run = [this](std::shared_ptr<host::ChatHost> h, host::ServerTarget target) {
    return this->run(reopen_after_loss(std::move(h), LostSession{.session_id = kSession,
                                                                 .target = std::move(target),
                                                                 .viewer_token = "viewer-1",
                                                                 .backend = dovek_protocol::v1::Backend::Velmora}));
  };
  const std::string resume = std::string("thread_resume ") + kSession;

  // The first loss: back off, then the daemon again.
  auto h = chat_host();
  const auto before = std::chrono::steady_clock::now();
  auto again = run(h, host::DaemonTarget{"0.1.116"});
  ASSERT_TRUE(again) << again.error().display();
  // The lower bound proves that the back-off took place; the same 250 ms serves below as the upper
  // bound for the routes that must skip it.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
  EXPECT_EQ(again->reply.thread_info()->session_id, kSession);
  // That loss was recorded; two more make three within the minute.
  EXPECT_EQ(h->link->losses().record_loss(), 2u);
  EXPECT_EQ(h->link->losses().record_loss(), 3u);

  // Three recent losses: straight to the terminal, without backing off, the daemon untouched.
  const auto seen = request_lines().size();
  const auto unsteady_at = std::chrono::steady_clock::now();
  auto unsteady = run(h, host::DaemonTarget{"0.1.116"});
  EXPECT_LT(std::chrono::steady_clock::now() - unsteady_at, 250ms);
  ASSERT_FALSE(unsteady);
  // This is the factory's own error, so the terminal was really tried and its failure was passed
  // on.
  EXPECT_EQ(unsteady.error().display(), "no terminal server here");
  EXPECT_EQ(terminal_servers_, 1);
  EXPECT_EQ(request_lines().size(), seen);

  // A chat forced into the terminal goes there without backing off.
  auto forced = chat_host();
  forced->terminal_only = host::TerminalOnlyReason::of(host::TerminalOnlyReason::Kind::NoDaemon);
  ASSERT_FALSE(run(forced, host::DaemonTarget{"0.1.116"}));
  EXPECT_EQ(terminal_servers_, 2);
  // The new host has its own link, and the first loss added by hand counts as 1: the forced route
  // recorded none of its own.
  EXPECT_EQ(forced->link->losses().record_loss(), 1u);

  // A desktop session is attached again on its desktop server, even in a forced chat.
  auto desktop = run(forced, desktop_target());
  ASSERT_TRUE(desktop) << desktop.error().display();
  EXPECT_EQ(request_lines().back(), resume);
  EXPECT_EQ(terminal_servers_, 2);
}

// A session lost before its first message was never written, so no server can open it again: a
// fresh one takes its place.
TEST_F(OpenSessionTest, ALostSessionThatWasNeverSavedIsStartedAfresh) {
  start_daemon("");
  auto again = run(reopen_after_loss(chat_host(), LostSession{.session_id = kSession,
                                                              .target = host::DaemonTarget{"0.1.116"},
                                                              .viewer_token = "viewer-1",
                                                              .backend = dovek_protocol::v1::Backend::Velmora}));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(request_lines().back(), "thread_start");
}

// The interface's session task over these opens: a lost connection opens the session again. The
// session's tasks, and the test's looks at it, run on one loop, as the chat's do.
class SessionTaskTest : public OpenSessionTest {
 protected:
  // Runs before the base destructor, so the task is aborted while the daemon and the runtime are
  // still up. The session is empty when a test ended before start_task made it.
  ~SessionTaskTest() override {
    if (session_) session_->abort_task();
  }

  // One sender goes to the session and to the task opener alike, so notices from either arrive at
  // ui_. Calling the opener only prepares the inputs; nothing is opened until the start on the
  // last line.
  void start_task() {
    auto h = chat_host();
    auto [tx, rx] = app::event::channel();
    ui_.emplace(std::move(rx));
    session_ = std::make_shared<tui::ServerSession>(tui::ServerSession::Options{tx, false, {}});
    auto tasks = session_tasks(h, paths(), tx, rt_.blocking_executor());
    auto inputs = tasks(OpenRequest{.kind = OpenRequest::Kind::Primary, .target = std::nullopt, .session_id = kSession},
                        tui::route::RouteState{session_, nullptr});
    tui::recover::start(std::move(inputs), loop());
  }

  // The one loop on which the task and each look at the session's state must run.
  dovek_async::Executor loop() { return rt_.loop(0).executor(); }

  // Waits for the session to be ready or to have failed, so it serves for the first open and again
  // after a loss.
  [[nodiscard]] std::expected<tui::Ready, tui::ServerTurnError> ready() {
    return dovek_async::spawn(loop(), session_->wait_ready()).wait();
  }

  // Reads the present state without waiting for it to settle. The read itself is carried to the
  // loop, because the session must not be looked at from the test's thread.
  tui::Readiness ready_now() {
    return dovek_async::spawn(loop(), dovek_async::call(rt_.loop(0), [this] { return session_->ready().get().first; }))
        .wait();
  }

  // Returns a failure when the turn could not be carried out, and nothing when it was. The message
  // id is fixed, so the helper suits a single send in a test.
  std::optional<tui::Failure> send(std::string text) {
    tui::Message m{"6a1d0c4e-2b3f-4a5d-9e8f-7a6b5c4d3e21", std::move(text), {}};
    return dovek_async::spawn(loop(), session_->start_turn(std::move(m), {})).wait();
  }

  // Takes the events off the queue, so each notice is returned once and events of other kinds are
  // dropped. A caller that polls has to collect the results itself.
  std::vector<std::string> ui_notices() {
    std::vector<std::string> out;
    while (auto e = ui_->try_recv())
      if (auto* n = std::get_if<app::event::NoticeText>(&*e)) out.push_back(n->text);
    return out;
  }

  std::shared_ptr<tui::ServerSession> session_;
  std::optional<app::event::AppEventReceiver> ui_;
};

// The script drops the connection in the first turn, so the turn fails for the user while the
// session behind it is opened again.
TEST_F(SessionTaskTest, ALostDaemonConnectionOpensTheSessionAgainOnTheDaemon) {
  start_daemon(
      "turn\n"
      "  drop\n");
  start_task();
  auto first = ready();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(dovek_tui::server_session::display(first->reach), "Dovek daemon v0.1.116");
  auto lost = send("first");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->message, "The connection to the Dovek server was lost.");
  // Seven lines are three for the first open, one for the turn and three for the second open.
  // Waiting for them means that the second open has sent its last request before readiness is
  // asked for again.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return request_lines().size() >= 7; }));
  auto again = ready();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(dovek_tui::server_session::display(again->reach), "Dovek daemon v0.1.116");
  const std::string resume = std::string("thread_resume ") + kSession;
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"initialize velmora-tui", resume, "shell_list thread-1", "turn_start first",
                                      "initialize velmora-tui", resume, "shell_list thread-1"}));
  // The notice may arrive later than the readiness, so it is polled for. What each round drains is
  // kept here, and the final comparison then also catches a second notice.
  std::vector<std::string> shown;
  (void)dovek_testing::wait_until([&] {
    for (auto& n : ui_notices()) shown.push_back(n);
    return std::find(shown.begin(), shown.end(), std::string(tui::recover::kOpenAgain)) != shown.end();
  });
  EXPECT_EQ(shown, std::vector<std::string>{std::string(tui::recover::kOpenAgain)});
}

// The first open succeeds under this script; the refusal counts for the resume after the drop.
// With the daemon refusing and no terminal server to be had, the session must end as failed.
TEST_F(SessionTaskTest, ARefusedResumeFallsBackToTheTerminalAndEndsWhenThereIsNone) {
  start_daemon(
      "resume-error no such session\n"
      "turn\n"
      "  drop\n");
  start_task();
  ASSERT_TRUE(ready());
  ASSERT_TRUE(send("first"));
  // Polls the present state because the failure is reached only after the back-off and both
  // attempts.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return std::holds_alternative<tui::readiness::Failed>(ready_now()); }));
  auto after = ready();
  ASSERT_FALSE(after);
  // The user is told of the lost connection, the cause, and not of the terminal factory's refusal,
  // which was merely the last attempt.
  EXPECT_EQ(after.error().message, "The connection to the Dovek server was lost.");
  // The daemon refused; the terminal was asked for its server.
  EXPECT_EQ(terminal_servers_, 1);
}

}  // namespace
}  // namespace dovek_chat::program::server_session
