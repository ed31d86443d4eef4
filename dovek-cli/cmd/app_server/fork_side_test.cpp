// Forks and side conversations through a real `velmora app-server --listen stdio`, with saved
// sessions in a temporary home and real git for the worktrees.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovek-app-server/api/fork_worktree.h"
#include "dovek-app-server/threads_testing.h"
#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "dovek-protocol/v1/codec.h"
#include "env/environment.h"
#include "formats/uuid.h"
#include "fs/lock.h"
#include "fs/unix_socket.h"
#include "testing/frame_client.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::app_server {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;
namespace wt = dovek_app_server::api::fork_worktree;
using dovek_testing::FrameClient;

// A connection whose requests answer with threads.
class Connection : public daemon_testing::Connection {
 public:
  using daemon_testing::Connection::Connection;
  // The thread a request answers with; a failed test names the error.
  v1::ThreadInfo thread(v1::Request request) {
    auto reply = call(std::move(request));
    EXPECT_TRUE(reply && reply->thread_info()) << (reply && reply->error() ? reply->error()->message : "") << log();
    return reply && reply->thread_info() ? *reply->thread_info() : v1::ThreadInfo{};
  }
};

v1::Request resume(std::string session_id) {
  v1::Request r;
  r.set_thread_resume_request().session_id = std::move(session_id);
  return r;
}
v1::Request start(const fs::path& cwd) {
  v1::Request r;
  r.set_thread_start_request().cwd = cwd.string();
  return r;
}
v1::Request fork(v1::ThreadForkRequest body) {
  v1::Request r;
  r.set_thread_fork_request() = std::move(body);
  return r;
}
v1::Request side_open(std::string thread_id) {
  v1::Request r;
  r.set_thread_side_open_request().thread_id = std::move(thread_id);
  return r;
}
v1::Request side_close(std::string thread_id) {
  v1::Request r;
  r.set_thread_side_close_request().thread_id = std::move(thread_id);
  return r;
}
// A viewer's attachment to the thread `info` with its viewer token.
v1::Request attach(const v1::ThreadInfo& info) {
  v1::Request r;
  r.set_thread_resume_request() =
      v1::ThreadResumeRequest{.session_id = info.session_id, .viewer_token = info.viewer_token};
  return r;
}
// How the start of a turn of `thread` on `c` was answered: "started", or the error's text.
std::string turn_on(Connection& c, const std::string& thread, const char* input_id) {
  v1::Request turn;
  turn.set_turn_start_request() = v1::TurnStartRequest{
      .thread_id = thread, .input = v1::TurnInput{.id = input_id, .text = "aside"}, .model = std::nullopt};
  auto started = c.call(std::move(turn));
  if (!started) return std::string("no reply");
  return started->turn_start_response() ? std::string("started")
                                        : (started->error() ? started->error()->message : "another reply");
}

class ForkSideTest : public ::testing::Test {
 protected:
  ForkSideTest() { dovek_app_server::server_testing::write_local_config(home_.state_root()); }

  fs::path home() const { return fs::canonical(home_.home()); }
  // How many saved transcripts the state root holds.
  size_t transcripts() const {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(home() / ".velmora" / "sessions"))
      n += e.path().extension() == ".jsonl";
    return n;
  }
  std::string saved(const std::string& id, const fs::path& cwd) {
    dovek_app_server::server_testing::write_transcript(home_.state_root(), id, cwd, 20);
    return id;
  }
  // A repository with one commit, a/b inside it.
  fs::path repository() {
    const fs::path repo = home() / "repo";
    fs::create_directories(repo / "a" / "b");
    std::ofstream(repo / "a" / "b" / "f.txt") << "x";
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "first"});
    return repo;
  }
  // A daemon of the test's home on its socket, for viewers to connect to.
  FrameClient spawn_daemon() {
    return FrameClient::spawn({VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "unix"},
                              {"HOME=" + home_.home().string(), "PATH=/usr/bin:/bin"}, home_.home() / "daemon.err");
  }
  fs::path socket() const { return home_.state_root() / "app-server" / "control.sock"; }
  void wait_for_daemon() {
    ASSERT_TRUE(dovek_testing::wait_until([&] { return dovek_fs::unix_socket::connect(socket()).has_value(); },
                                          std::chrono::seconds(30), std::chrono::milliseconds(20)))
        << dovek_testing::read_file(home_.home() / "daemon.err");
  }
  // A new connection to the daemon.
  std::unique_ptr<Connection> viewer() {
    auto c = FrameClient::connect_unix(socket());
    EXPECT_TRUE(c.has_value());
    return std::make_unique<Connection>(home_, std::move(*c));
  }
  static void stop_daemon(FrameClient& daemon) {
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(daemon.wait_exit().has_value());
  }
  std::string git(const fs::path& in, const std::vector<std::string>& args) {
    std::map<std::string, std::string, std::less<>> vars{{"PATH", "/usr/bin:/bin"},
                                                         {"HOME", home().native()},
                                                         {"GIT_CONFIG_NOSYSTEM", "1"},
                                                         {"GIT_AUTHOR_NAME", "t"},
                                                         {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                                                         {"GIT_COMMITTER_NAME", "t"},
                                                         {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
    auto r = wt::run_git(in, args, dovek_env::Environment(std::move(vars), home()));
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
    return r ? r->out : std::string();
  }

  dovek_testing::TempHome home_;
};

// A saved session forks into a session of its own, loaded in the hub (a resume finds it there)
// and working in the source's folder; the connection keeps the thread it viewed.
TEST_F(ForkSideTest, SavedSessionForksIntoANewLoadedSession) {
  const std::string source = saved("0a1b2c3d-0000-4000-8000-00000000f001", home());
  Connection c(home_);
  const auto viewed = c.thread(start(home()));
  v1::ThreadForkRequest body;
  body.source_session_id = source;
  body.through_turn_id = "00000000-0000-4000-8000-000000000003";
  const auto forked = c.thread(fork(body));
  EXPECT_FALSE(forked.session_id.empty());
  EXPECT_NE(forked.session_id, source);
  EXPECT_NE(forked.thread_id, viewed.thread_id);
  EXPECT_EQ(forked.cwd, home().string());
  ASSERT_TRUE(forked.settings);  // a saved fork offers both permission modes
  EXPECT_EQ(forked.settings->permission_modes,
            (std::vector<v1::PermissionMode>{v1::PermissionMode::Ask, v1::PermissionMode::Auto}));
  // The viewed thread is still the started one: its side refusal names it as the parent.
  auto refused = c.call(side_open(forked.thread_id));
  ASSERT_TRUE(refused && refused->error());
  EXPECT_EQ(refused->error()->message, "The parent session changed");
  EXPECT_EQ(c.thread(resume(forked.session_id)).thread_id, forked.thread_id);

  // Outside any repository no worktree is offered.
  v1::Request options;
  options.set_thread_fork_options_request().thread_id = forked.thread_id;
  auto offered = c.call(std::move(options));
  ASSERT_TRUE(offered && offered->thread_fork_options()) << c.log();
  EXPECT_FALSE(offered->thread_fork_options()->worktree_root);

  // The loaded fork forks again, through its viewed thread.
  v1::ThreadForkRequest again;
  again.thread_id = forked.thread_id;
  const auto second = c.thread(fork(again));
  EXPECT_NE(second.session_id, forked.session_id);
  EXPECT_NE(second.session_id, source);

  // Named by its saved id while the hub holds it, the loaded session is forked: it works in the
  // folder it was continued in, not the one its transcript records.
  fs::create_directories(home() / "other");
  auto continued = resume(source);
  continued.thread_resume_request()->cwd = (home() / "other").string();
  EXPECT_EQ(c.thread(continued).cwd, (home() / "other").string());
  v1::ThreadForkRequest by_id;
  by_id.source_session_id = source;
  const auto third = c.thread(fork(by_id));
  EXPECT_NE(third.session_id, source);
  EXPECT_EQ(third.cwd, (home() / "other").string());
}

// A fork into a new worktree of the source's repository works in the same subfolder of the new
// checkout, on a branch of its own; the checkout is trusted in config.toml.
TEST_F(ForkSideTest, ForkIntoAWorktreeWorksInTheNewCheckout) {
  const fs::path repo = repository();
  const std::string source = saved("0a1b2c3d-0000-4000-8000-00000000f002", repo / "a" / "b");
  Connection c(home_);
  const auto viewed = c.thread(resume(source));
  v1::Request options;
  options.set_thread_fork_options_request().thread_id = viewed.thread_id;
  auto offered = c.call(std::move(options));
  ASSERT_TRUE(offered && offered->thread_fork_options()) << c.log();
  ASSERT_TRUE(offered->thread_fork_options()->worktree_root);
  const fs::path root = *offered->thread_fork_options()->worktree_root;
  EXPECT_EQ(root.parent_path(), home() / ".velmora" / "worktrees");
  EXPECT_FALSE(fs::exists(root)) << "an offer makes nothing";

  v1::ThreadForkRequest body;
  body.thread_id = viewed.thread_id;
  body.worktree_root = root.string();
  body.trust_new_worktree = true;
  const auto forked = c.thread(fork(body));
  EXPECT_EQ(forked.cwd, (root / "a" / "b").string());
  EXPECT_TRUE(fs::is_regular_file(root / "a" / "b" / "f.txt"));
  EXPECT_EQ(git(root, {"branch", "--show-current"}), "fork/" + root.filename().string() + "\n");
  const std::string config = dovek_testing::read_file(home() / ".velmora" / "config.toml");
  EXPECT_NE(config.find(repo.string()), std::string::npos) << config;
  EXPECT_NE(config.find("default_model = \"llama3\""), std::string::npos) << "the rest of the file is kept";
}

// The disk fork of a saved session that is not loaded takes a worktree of its own too.
TEST_F(ForkSideTest, SavedSessionForkIntoAWorktree) {
  const fs::path repo = repository();
  const std::string source = saved("0a1b2c3d-0000-4000-8000-00000000f003", repo / "a");
  Connection c(home_);
  const fs::path root = home() / ".velmora" / "worktrees" / dovek_formats::Uuid::v4()->to_string();
  v1::ThreadForkRequest body;
  body.source_session_id = source;
  body.worktree_root = root.string();
  body.trust_new_worktree = true;
  const auto forked = c.thread(fork(body));
  EXPECT_EQ(forked.cwd, (root / "a").string());
  EXPECT_NE(forked.session_id, source);
  EXPECT_EQ(c.thread(resume(forked.session_id)).cwd, (root / "a").string());
}

// A side conversation opens once per main session, closes with Accepted (also when none is
// open), and a later open makes a new one.
TEST_F(ForkSideTest, SideConversationOpensOnceAndCloses) {
  const std::string source = saved("0a1b2c3d-0000-4000-8000-00000000f004", home());
  Connection c(home_);
  const auto main = c.thread(resume(source));
  const auto side = c.thread(side_open(main.thread_id));
  EXPECT_NE(side.thread_id, main.thread_id);
  EXPECT_EQ(side.session_id, side.thread_id) << "a side conversation is never saved";
  ASSERT_TRUE(side.settings);
  EXPECT_TRUE(side.settings->permission_modes.empty()) << "a side conversation has no permission modes";
  EXPECT_EQ(c.thread(side_open(main.thread_id)).thread_id, side.thread_id);
  for (int i = 0; i < 2; ++i) {
    auto closed = c.call(side_close(main.thread_id));
    ASSERT_TRUE(closed && closed->accepted()) << (closed && closed->error() ? closed->error()->message : "");
    EXPECT_TRUE(closed->accepted()->accepted);
  }
  const auto reopened = c.thread(side_open(main.thread_id));
  EXPECT_NE(reopened.thread_id, side.thread_id);
}

// On the daemon a viewer that takes a session over gets its side conversation and takes turns in
// it on a connection of its own, as the chat does.
TEST_F(ForkSideTest, AViewerThatTakesASessionOverTakesTurnsInItsSideConversation) {
  const std::string source = saved("0a1b2c3d-0000-4000-8000-00000000f00a", home());
  auto daemon = spawn_daemon();
  ASSERT_NO_FATAL_FAILURE(wait_for_daemon());
  auto a = viewer();
  const auto main = a->thread(resume(source));
  const auto a_side = a->thread(side_open(main.thread_id));
  auto a2 = viewer();
  EXPECT_EQ(a2->thread(attach(a_side)).thread_id, a_side.thread_id);
  auto b = viewer();
  EXPECT_EQ(b->thread(resume(source)).thread_id, main.thread_id);
  const auto b_side = b->thread(side_open(main.thread_id));
  EXPECT_EQ(b_side.thread_id, a_side.thread_id);
  auto b2 = viewer();
  EXPECT_EQ(b2->thread(attach(b_side)).thread_id, b_side.thread_id);
  EXPECT_EQ(turn_on(*b2, b_side.thread_id, "3c2b1a0f-9e8d-4c7b-8a6f-5e4d3c2b1a0f"), "started");
  a.reset();
  a2.reset();
  b.reset();
  b2.reset();
  stop_daemon(daemon);
}

// The connection that opened a side conversation stays on its main session: a turn it names for
// the side thread is for another thread, and moving this one connection over to the side, which
// lives only while its main session is viewed, is refused; the side stays open for a connection
// of its own.
TEST_F(ForkSideTest, TheOpenersConnectionKeepsItsMainSession) {
  const std::string source = saved("0a1b2c3d-0000-4000-8000-00000000f00b", home());
  auto daemon = spawn_daemon();
  ASSERT_NO_FATAL_FAILURE(wait_for_daemon());
  auto a = viewer();
  const auto main = a->thread(resume(source));
  auto b = viewer();
  ASSERT_EQ(b->thread(resume(source)).thread_id, main.thread_id);
  const auto side = b->thread(side_open(main.thread_id));
  EXPECT_EQ(turn_on(*b, side.thread_id, "3c2b1a0f-9e8d-4c7b-8a6f-5e4d3c2b1a01"), "unknown thread_id");
  auto moved = b->call(attach(side));
  ASSERT_TRUE(moved && moved->error()) << (moved && moved->thread_info() ? "attached" : "no reply");
  EXPECT_EQ(moved->error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(moved->error()->message,
            "Open the side conversation on a connection of its own; this one is its main session's only viewer");
  // Both stay as they were.
  EXPECT_EQ(b->thread(side_open(main.thread_id)).thread_id, side.thread_id);
  auto b2 = viewer();
  auto attached = b2->call(attach(side));
  ASSERT_TRUE(attached && attached->thread_info()) << (attached && attached->error() ? attached->error()->message : "");
  EXPECT_EQ(turn_on(*b2, side.thread_id, "3c2b1a0f-9e8d-4c7b-8a6f-5e4d3c2b1a02"), "started");
  EXPECT_EQ(turn_on(*b, main.thread_id, "3c2b1a0f-9e8d-4c7b-8a6f-5e4d3c2b1a03"), "started");
  a.reset();
  b.reset();
  b2.reset();
  stop_daemon(daemon);
}

// Each refusal answers with its code and text, and the connection goes on.
TEST_F(ForkSideTest, RefusalTexts) {
  const std::string source = saved("0a1b2c3d-0000-4000-8000-00000000f005", home());
  fs::create_directories(home() / "real");
  fs::create_directory_symlink(home() / "real", home() / "link");
  const std::string moved = saved("0a1b2c3d-0000-4000-8000-00000000f006", home() / "link");
  // Another process runs this one as a root agent: it holds the session's active lock.
  const std::string busy = saved("0a1b2c3d-0000-4000-8000-00000000f008", home());
  fs::create_directories(home() / ".velmora" / "root-agents" / busy);
  auto active = dovek_fs::lock::lock_exclusive_private(home() / ".velmora" / "root-agents" / busy / "active.lock");
  ASSERT_TRUE(active);
  Connection c(home_);
  const auto fresh = c.thread(start(home()));
  struct Row {
    const char* name;
    v1::Request request;
    v1::ErrorCode code;
    std::string text;
  };
  v1::ThreadForkRequest both;
  both.thread_id = fresh.thread_id;
  both.source_session_id = source;
  v1::ThreadForkRequest other_thread;
  other_thread.thread_id = "not-the-viewed-thread";
  v1::ThreadForkRequest unsaved;
  unsaved.thread_id = fresh.thread_id;
  v1::ThreadForkRequest no_consent;
  no_consent.source_session_id = source;
  no_consent.worktree_root = (home() / ".velmora" / "worktrees" / "x").string();
  v1::ThreadForkRequest bad_destination = no_consent;
  bad_destination.trust_new_worktree = true;
  v1::ThreadForkRequest held;
  held.source_session_id = busy;
  v1::ThreadForkRequest elsewhere;
  elsewhere.source_session_id = moved;
  const std::vector<Row> rows = {
      {"both sources", fork(both), v1::ErrorCode::InvalidParams, "Choose a live thread or saved session, not both"},
      {"other thread", fork(other_thread), v1::ErrorCode::InvalidParams, "The source session changed; run /fork again"},
      {"nothing saved yet", fork(unsaved), v1::ErrorCode::Conflict, "This session has no saved history to fork"},
      {"no trust consent", fork(no_consent), v1::ErrorCode::Forbidden,
       "Creating a worktree requires local workspace trust consent"},
      {"destination outside the pool", fork(bad_destination), v1::ErrorCode::Internal, "Invalid worktree destination"},
      {"active in another process", fork(held), v1::ErrorCode::Conflict,
       "Close this session in its other process before forking"},
      {"recorded folder moved", fork(elsewhere), v1::ErrorCode::Conflict,
       "Reopen the session in its recorded folder before forking"},
      {"side of another thread", side_open("not-the-viewed-thread"), v1::ErrorCode::InvalidParams,
       "The parent session changed"},
      {"side before any message", side_open(fresh.thread_id), v1::ErrorCode::Conflict,
       "Send a message before opening a side conversation"},
  };
  for (const Row& row : rows) {
    auto reply = c.call(row.request);
    ASSERT_TRUE(reply && reply->error()) << row.name << c.log();
    EXPECT_EQ(reply->error()->code, row.code) << row.name;
    EXPECT_EQ(reply->error()->message, row.text) << row.name;
  }
  auto closed = c.call(side_close(fresh.thread_id));
  ASSERT_TRUE(closed && closed->accepted()) << "the connection goes on";

  // A turn the source does not have is the writer's refusal, and no transcript is written.
  const size_t before = transcripts();
  v1::ThreadForkRequest unknown_turn;
  unknown_turn.source_session_id = source;
  unknown_turn.through_turn_id = "00000000-0000-4000-8000-000000000099";
  auto refused = c.call(fork(unknown_turn));
  ASSERT_TRUE(refused && refused->error());
  EXPECT_EQ(refused->error()->code, v1::ErrorCode::InvalidParams) << refused->error()->message;
  EXPECT_EQ(transcripts(), before);
}

// A saved source whose records past the header cannot be read is refused by every check made before
// the fork reads them, each with its own answer; only a source that passes them all fails on the
// read, and no fork is written.
TEST_F(ForkSideTest, ChecksBeforeTheReadWinOverACorruptTranscript) {
  // The header as written, with `from` replaced by `to`, then a line that is not UTF-8,
  // then the session's messages.
  auto corrupt = [&](const std::string& id, const fs::path& cwd, const std::string& from, const std::string& to) {
    const fs::path path = dovek_app_server::server_testing::write_transcript(home_.state_root(), id, cwd, 4);
    std::string text = dovek_testing::read_file(path);
    if (!from.empty()) {
      const auto at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    text.insert(text.find('\n') + 1, "{\"kind\":\"\xff\"}\n");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return id;
  };
  const std::string provider = "\"model_provider\":\"local\"";
  const std::string elsewhere = corrupt("0a1b2c3d-0000-4000-8000-00000000f021", home(), provider,
                                        "\"owner_account_id\":\"acct-elsewhere\"," + provider);
  const std::string held = corrupt("0a1b2c3d-0000-4000-8000-00000000f022", home(), "", "");
  fs::create_directories(home() / ".velmora" / "root-agents" / held);
  auto active = dovek_fs::lock::lock_exclusive_private(home() / ".velmora" / "root-agents" / held / "active.lock");
  ASSERT_TRUE(active);
  const std::string external =
      corrupt("0a1b2c3d-0000-4000-8000-00000000f023", home(), provider, "\"model_provider\":\"external\"");
  fs::create_directories(home() / "real");
  fs::create_directory_symlink(home() / "real", home() / "link");
  const std::string moved = corrupt("0a1b2c3d-0000-4000-8000-00000000f024", home() / "link", "", "");
  const std::string plain = corrupt("0a1b2c3d-0000-4000-8000-00000000f025", home(), "", "");
  const size_t before = transcripts();
  Connection c(home_);
  const struct {
    std::string source;
    v1::ErrorCode code;
    std::string text;
  } rows[] = {
      {elsewhere, v1::ErrorCode::NotFound, "That session isn't on this machine"},
      {held, v1::ErrorCode::Conflict, "Close this session in its other process before forking"},
      {external, v1::ErrorCode::InvalidParams, "Forking is not supported by the external agent backend"},
      {moved, v1::ErrorCode::Conflict, "Reopen the session in its recorded folder before forking"},
      {plain, v1::ErrorCode::InvalidParams, "stream did not contain valid UTF-8"},
  };
  for (const auto& row : rows) {
    v1::ThreadForkRequest body;
    body.source_session_id = row.source;
    auto reply = c.call(fork(body));
    ASSERT_TRUE(reply && reply->error()) << row.source << c.log();
    EXPECT_EQ(reply->error()->code, row.code) << row.source;
    EXPECT_EQ(reply->error()->message, row.text) << row.source;
  }
  EXPECT_EQ(transcripts(), before);
}

// A saved session whose model was changed after its header forks on the model it changed to.
TEST_F(ForkSideTest, SavedForkRunsOnTheLastModelChosen) {
  const std::string source = saved("0a1b2c3d-0000-4000-8000-00000000f026", home());
  const fs::path path = home() / ".velmora" / "sessions";
  for (const auto& e : fs::directory_iterator(path))
    if (e.path().filename().string().find(source) != std::string::npos)
      std::ofstream(e.path(), std::ios::app)
          << R"({"ts":"2026-03-01T10:00:02Z","kind":"model_changed","data":{"model":"llama3.1"}})"
          << "\n";
  Connection c(home_);
  v1::ThreadForkRequest body;
  body.source_session_id = source;
  const auto forked = c.thread(fork(body));
  ASSERT_TRUE(forked.settings);
  EXPECT_EQ(forked.settings->model, "llama3.1");
}

// A server whose workspace cannot be made still answers a fork's checks that need no workspace
// first: both sources named, no thread installed, and a saved source that is not there or is open
// in another process.
TEST_F(ForkSideTest, ChecksThatNeedNoWorkspaceComeBeforeIt) {
  std::ofstream(home_.state_root() / "config.toml", std::ios::app)
      << "[app_server]\nallowed_roots = [\"" << (home() / "gone").string() << "\"]\n";
  const std::string held = saved("0a1b2c3d-0000-4000-8000-00000000f011", home());
  fs::create_directories(home() / ".velmora" / "root-agents" / held);
  auto active = dovek_fs::lock::lock_exclusive_private(home() / ".velmora" / "root-agents" / held / "active.lock");
  ASSERT_TRUE(active);
  Connection c(home_);
  v1::ThreadForkRequest both;
  both.thread_id = "t";
  both.source_session_id = "0a1b2c3d-0000-4000-8000-00000000f010";
  v1::ThreadForkRequest live;
  live.thread_id = "t";
  v1::ThreadForkRequest missing;
  missing.source_session_id = "0a1b2c3d-0000-4000-8000-00000000f010";
  v1::ThreadForkRequest open_elsewhere;
  open_elsewhere.source_session_id = held;
  const struct {
    const char* name;
    v1::ThreadForkRequest request;
    v1::ErrorCode code;
    std::string text;
  } rows[] = {
      {"both sources", both, v1::ErrorCode::InvalidParams, "Choose a live thread or saved session, not both"},
      {"no installed thread", live, v1::ErrorCode::InvalidParams, "thread is not installed"},
      {"saved source not there", missing, v1::ErrorCode::NotFound, "That session isn't on this machine"},
      {"saved source open elsewhere", open_elsewhere, v1::ErrorCode::Conflict,
       "Close this session in its other process before forking"},
  };
  for (const auto& row : rows) {
    auto reply = c.call(fork(row.request));
    ASSERT_TRUE(reply && reply->error()) << row.name << c.log();
    EXPECT_EQ(reply->error()->code, row.code) << row.name;
    EXPECT_EQ(reply->error()->message, row.text) << row.name;
  }
}

}  // namespace
}  // namespace velmora::cmd::app_server
