// Requests to a real `velmora app-server --listen stdio`: admission and the thread calls, over
// the frame client of testing/.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dovek-app-server/threads_testing.h"
#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "dovek-cli/cmd/chat_stream_testing.h"
#include "dovek-protocol/v1/codec.h"
#include "formats/base64.h"
#include "formats/json_value.h"
#include "fs/unix_socket.h"
#include "testing/fake_gateway.h"
#include "testing/frame_client.h"
#include "testing/http_server.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using dovek_testing::FrameClient;

// The child's settings are fixed here rather than taken from the machine running the tests: its
// home is the test's own, and the short PATH limits which programs it can find.
std::vector<std::string> child_env(const std::filesystem::path& home) {
  return {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "VELMORA_LOG=dovek_app_server=debug"};
}

// A client of a server: the stdio server it starts, or a daemon client it is handed.
class Server {
 public:
  // The child's error output goes to server.err under the test home, which is the file log() reads
  // back for failure messages.
  explicit Server(const dovek_testing::TempHome& home)
      : home_(home),
        client_(FrameClient::spawn({VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "stdio"},
                                   child_env(home.home()), home.home() / "server.err")) {}
  // Nothing is spawned here, so this constructor does not fill server.err; a daemon's output is in
  // daemon.err instead.
  Server(const dovek_testing::TempHome& home, FrameClient client) : home_(home), client_(std::move(client)) {}
  Server(Server&&) = default;
  // Closing the client's side gives a stdio server the end of its input. The bounded wait then
  // lets it finish before the test goes on, for instance to start a second server on the same
  // home.
  ~Server() {
    client_.close_output();
    (void)client_.wait_exit(std::chrono::seconds(5));
  }

  // False covers both a frame that could not be encoded and one that could not be written.
  bool send(const v1::Request& request) {
    v1::ClientFrame frame;
    frame.set_request() = request;
    auto encoded = v1::encode_frame(frame);
    return encoded && client_.write_raw(*encoded);
  }
  // The response of `id`; notifications before it are kept in `notes`.
  std::optional<v1::Response> response(uint64_t id) {
    // Frames are read in order until the wanted id turns up. Everything else, including a response
    // with a different id, goes to `notes`, where turn_notes looks first. A closed stream or a
    // frame that cannot be decoded ends the search with no value.
    while (auto body = client_.read_frame()) {
      auto frame = v1::decode_server_frame(*body);
      if (!frame) return std::nullopt;
      if (frame->response() && frame->response()->id == id) return *frame->response();
      notes.push_back(std::move(*frame));
    }
    return std::nullopt;
  }
  // The reply is matched by id alone, so a test must give each request on one connection its own
  // id, or an older reply could be taken for the new one.
  std::optional<v1::Response> call(v1::Request request) {
    if (!send(request)) return std::nullopt;
    return response(request.id);
  }
  std::optional<v1::Response> initialize(uint64_t id = 1) {
    v1::Request r;
    r.id = id;
    auto& init = r.set_initialize_request();
    init.client = v1::ClientInfo{.name = "velmora-tui", .version = "1"};
    init.interactive = true;
    return call(std::move(r));
  }
  FrameClient& client() { return client_; }
  std::string log() const { return dovek_testing::read_file(home_.home() / "server.err"); }

  std::vector<v1::ServerFrame> notes;

 private:
  // Held by reference, so the home must outlive the server. The tests declare the home first,
  // which makes it the last to be destroyed.
  const dovek_testing::TempHome& home_;
  FrameClient client_;
};

v1::Request list_request(uint64_t id) {
  v1::Request r;
  r.id = id;
  r.set_session_list_request();
  return r;
}

// Refused requests are answered with their code and text, and the connection goes on: each row
// is followed by a request that must still be answered.
TEST(AppServerRequestsTest, AdmissionTableKeepsTheConnection) {
  dovek_testing::TempHome home;
  Server server(home);
  struct Row {
    const char* name;
    std::string bytes;  // a whole frame, length prefix included
    bool initialize_first;
    uint64_t id;
    v1::ErrorCode code;
    const char* text;
  };
  // Puts a four-byte length in front of the body, highest byte first. A body of 7 bytes gets the
  // prefix 00 00 00 07, and one of 300 bytes gets 00 00 01 2c. This allows bodies that
  // encode_frame would not produce.
  auto framed = [](std::string body) {
    std::string out(4, '\0');
    const auto n = static_cast<uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + body;
  };
  auto encoded = [](const v1::Request& r) {
    v1::ClientFrame f;
    f.set_request() = r;
    return v1::encode_frame(f).value();
  };
  v1::Request daemon_update;
  daemon_update.id = 12;
  daemon_update.set_daemon_update_request();
  // The order matters: the rows that need an uninitialized connection come before the one that
  // initializes it, since all share one server. A frame that cannot be decoded offers no id to
  // echo, so its reply is looked for under id 0. The second row states its length because its last
  // byte is zero, which would end a plain C string early.
  const Row rows[] = {
      {"no client frame", framed("\xff\xff\xff"), false, 0, v1::ErrorCode::InvalidRequest, "invalid client frame"},
      // Request{id 7, field 60 empty}: a method this server does not know.
      {"method tag 60", framed(std::string("\x0a\x05\x08\x07\xe2\x03\x00", 7)), false, 7, v1::ErrorCode::InvalidRequest,
       "request has no known method"},
      {"list before initialize", encoded(list_request(9)), false, 9, v1::ErrorCode::NotInitialized,
       "app-server is not initialized"},
      {"daemon update", encoded(daemon_update), true, 12, v1::ErrorCode::Forbidden,
       "Daemon updates are handled by the host maintenance connection"},
  };
  bool initialized = false;
  // Follow-up ids start at 100 to stay clear of the ids in the rows and of the 50 used by
  // initialize.
  uint64_t follow = 100;
  for (const Row& row : rows) {
    if (row.initialize_first && !initialized) {
      auto init = server.initialize(50);
      ASSERT_TRUE(init && init->initialize_response()) << row.name;
      initialized = true;
    }
    ASSERT_TRUE(server.client().write_raw(row.bytes)) << row.name;
    auto reply = server.response(row.id);
    ASSERT_TRUE(reply && reply->error()) << row.name << server.log();
    EXPECT_EQ(reply->error()->code, row.code) << row.name;
    EXPECT_EQ(reply->error()->message, row.text) << row.name;
    // Any answer will do here. Before initialization it is itself an error, and it still shows
    // that the refused frame did not close the connection or upset the framing.
    auto next = server.call(list_request(follow++));
    ASSERT_TRUE(next) << row.name;
  }
}

TEST(AppServerRequestsTest, InitializeOnceDescribesTheServer) {
  dovek_testing::TempHome home;
  Server server(home);
  auto first = server.initialize(1);
  ASSERT_TRUE(first && first->initialize_response()) << server.log();
  const auto& r = *first->initialize_response();
  // The protocol number and the version below are written out, so changing either in the server
  // fails this test until the expected values are changed too.
  EXPECT_EQ(r.protocol_version, 52);
  ASSERT_TRUE(r.server);
  EXPECT_EQ(r.server->version, "0.1.116");
  EXPECT_FALSE(r.installation_id.empty());
  EXPECT_EQ(r.working_sessions, 0u);
  // The server reports the resolved path, which differs from the plain one where the temporary
  // directory is reached through a symlink.
  EXPECT_EQ(r.roots, std::vector<std::string>{std::filesystem::canonical(home.home()).string()});
  EXPECT_FALSE(r.cwd);
  // A fresh id keeps the refusal distinct from the first reply; only the repeated call is at
  // fault.
  auto second = server.initialize(2);
  ASSERT_TRUE(second && second->error());
  EXPECT_EQ(second->error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(second->error()->message, "initialize has already been called");
}

// The agent catalog goes only to a signed-in client. No other maker's agent is on the server's
// PATH, so the catalog holds its own alone.
TEST(AppServerRequestsTest, AgentCatalogHoldsTheBuiltInAgent) {
  dovek_testing::TempHome home;
  // Each call starts a new server on the same home, so the second one sees the configuration and
  // login written in between. The checks inside are EXPECT because an ASSERT returns without a
  // value, which a lambda returning a response cannot do.
  auto catalog = [&home](uint64_t id) {
    Server server(home);
    auto init = server.initialize();
    EXPECT_TRUE(init && init->initialize_response() && init->initialize_response()->supports_agent_catalog)
        << server.log();
    v1::Request r;
    r.id = id;
    r.set_agent_catalog_request().include_native_models = true;
    return server.call(std::move(r));
  };
  // Nobody is signed in yet. Initialization still succeeds and even announces the catalog; only
  // the catalog request itself is refused.
  auto refused = catalog(2);
  ASSERT_TRUE(refused && refused->error());
  EXPECT_EQ(refused->error()->code, v1::ErrorCode::Internal);

  // The issuer is declared outside the lambda so that it is still up while the second server runs.
  // The configuration and the login must name the same address, which is why both take it from
  // base_url().
  dovek_testing::HttpServer issuer;
  std::filesystem::create_directories(home.state_root());
  std::ofstream(home.state_root() / "config.toml") << "[development]\nauth_issuer = \"" << issuer.base_url() << "\"\n";
  dovek_testing::write_login(home.state_root(), dovek_testing::test_login(issuer.base_url()));
  auto listed = catalog(3);
  ASSERT_TRUE(listed && listed->agent_catalog_response())
      << (listed && listed->error() ? listed->error()->message : "");
  const auto& agents = listed->agent_catalog_response()->agents;
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].backend, v1::Backend::Velmora);
  EXPECT_EQ(agents[0].name, "Velmora");
  EXPECT_EQ(agents[0].availability, v1::AgentAvailability::Available);
}

v1::Request start_request(uint64_t id, const std::filesystem::path& cwd) {
  v1::Request r;
  r.id = id;
  r.set_thread_start_request().cwd = cwd.string();
  return r;
}

v1::Request resume_request(uint64_t id, std::string session_id) {
  v1::Request r;
  r.id = id;
  r.set_thread_resume_request().session_id = std::move(session_id);
  return r;
}

// Joins the log files into one text for failure messages. The error_code overload gives an empty
// range when the folder does not exist, so a server that never logged yields an empty string
// instead of an exception.
std::string logs(const dovek_testing::TempHome& home) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.state_root() / "logs", ec))
    if (e.is_regular_file()) all += dovek_testing::read_file(e.path());
  return all;
}

// A daemon process that lives as long as this object. The constructor returns once the control
// socket accepts a connection, so a test can connect at once, and the destructor ends the process
// if a test has not already done so.
class Daemon {
 public:
  explicit Daemon(const dovek_testing::TempHome& home)
      : home_(home),
        socket_(home.state_root() / "app-server" / "control.sock"),
        process_(FrameClient::spawn({VELMORA_BINARY, "app-server", "--listen", "unix"}, child_env(home.home()),
                                    home.home() / "daemon.err")) {
    // Polls every 20 milliseconds with a trial connection, for up to 30 seconds. A daemon that
    // exits early also ends the wait, so a failed start is reported promptly instead of after the
    // full time.
    bool listening = false;
    (void)dovek_testing::wait_until(
        [&] {
          listening = dovek_fs::unix_socket::connect(socket_).has_value();
          return listening || process_.wait_exit(std::chrono::milliseconds(0));
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    if (listening) return;
    // The failure is recorded without stopping the test, because gtest's fatal assertions cannot
    // be used in a constructor.
    ADD_FAILURE() << "the daemon did not listen: " << dovek_testing::read_file(home.home() / "daemon.err");
  }
  ~Daemon() {
    // The zero wait only asks whether the process has ended. SIGTERM is skipped for one that has,
    // since its pid may no longer be its own.
    if (!process_.wait_exit(std::chrono::milliseconds(0))) ::kill(process_.pid(), SIGTERM);
    (void)process_.wait_exit();
  }
  // Empty when the process is still running after `wait`, otherwise its exit code.
  std::optional<int> exited(std::chrono::milliseconds wait = std::chrono::milliseconds(100)) {
    return process_.wait_exit(wait);
  }
  // Every call opens a separate connection to the same daemon, and the returned client must send
  // its own initialize before other requests.
  Server connect() {
    auto c = FrameClient::connect_unix(socket_);
    EXPECT_TRUE(c.has_value());
    return Server(home_, std::move(*c));
  }

 private:
  const dovek_testing::TempHome& home_;
  std::filesystem::path socket_;
  FrameClient process_;
};

// One daemon, twenty clients resuming one unloaded saved session at once: it is loaded once, so
// every reply names the same thread; the last viewer holds it and the others were told so.
TEST(AppServerRequestsTest, ConcurrentResumesOnADaemonLoadOnce) {
  dovek_testing::TempHome home;
  dovek_app_server::server_testing::write_local_config(home.state_root());
  const std::string saved = "0a1b2c3d-0000-4000-8000-000000000004";
  dovek_app_server::server_testing::write_transcript(home.state_root(), saved, home.home(), 20);
  Daemon daemon(home);
  // Declared after the daemon, so the clients disconnect before the daemon is told to end.
  std::vector<Server> clients;
  // All connections are opened and initialized first, so that nothing but the resumes is left to
  // do and they reach the daemon close together.
  for (int i = 0; i < 20; ++i) {
    clients.push_back(daemon.connect());
    ASSERT_TRUE(clients.back().initialize()) << i;
  }
  // Sends without reading any reply. Using call() here would wait for each resume to finish before
  // the next one began, and nothing would overlap.
  for (auto& c : clients) ASSERT_TRUE(c.send(resume_request(2, saved)));
  std::set<std::string> threads;
  // Replies can be read one client at a time, because each waits in its own connection.
  // Notifications that came ahead of a reply land in that client's `notes`.
  for (auto& c : clients) {
    auto reply = c.response(2);
    ASSERT_TRUE(reply && reply->thread_info()) << (reply && reply->error() ? reply->error()->message : "")
                                               << c.notes.size() << dovek_testing::read_file(home.home() / "daemon.err")
                                               << logs(home) << " exit " << daemon.exited().value_or(999);
    EXPECT_EQ(reply->thread_info()->session_id, saved);
    threads.insert(reply->thread_info()->thread_id);
  }
  // Equal ids collapse into one entry of the set. A second load would have brought a second thread
  // id and a size of 2.
  EXPECT_EQ(threads.size(), 1u);
}

// A client's stop request ends the daemon once it has answered.
TEST(AppServerRequestsTest, StopRequestEndsTheDaemon) {
  dovek_testing::TempHome home;
  Daemon daemon(home);
  Server client = daemon.connect();
  ASSERT_TRUE(client.initialize());
  v1::Request stop;
  stop.id = 2;
  stop.set_server_shutdown_request();
  auto reply = client.call(stop);
  ASSERT_TRUE(reply && reply->server_shutdown_response()) << (reply && reply->error() ? reply->error()->message : "");
  // An empty result does not equal 0, so a daemon still running after 30 seconds fails the check
  // just as a non-zero exit code does.
  EXPECT_EQ(daemon.exited(std::chrono::seconds(30)), 0);
}

// A thread starts in the folder asked; a saved session resumed in one connection is loaded
// afresh, under a new thread id, in the next.
TEST(AppServerRequestsTest, StartThenResumeInANewConnection) {
  dovek_testing::TempHome home;
  dovek_app_server::server_testing::write_local_config(home.state_root());
  const std::string saved = "0a1b2c3d-0000-4000-8000-000000000002";
  dovek_app_server::server_testing::write_transcript(home.state_root(), saved, home.home(), 20);
  std::string first_thread;
  {
    // The inner scope ends this server before the next one starts, so the second resume cannot
    // find the thread still loaded. Only the thread id is carried out for the comparison.
    Server server(home);
    ASSERT_TRUE(server.initialize());
    auto started = server.call(start_request(2, home.home()));
    ASSERT_TRUE(started && started->thread_info())
        << (started && started->error() ? started->error()->message : "") << server.log();
    EXPECT_EQ(started->thread_info()->cwd, std::filesystem::canonical(home.home()).string());
    auto resumed = server.call(resume_request(3, saved));
    ASSERT_TRUE(resumed && resumed->thread_info()) << server.log();
    EXPECT_EQ(resumed->thread_info()->session_id, saved);
    first_thread = resumed->thread_info()->thread_id;
  }
  Server again(home);
  ASSERT_TRUE(again.initialize());
  auto resumed = again.call(resume_request(2, saved));
  ASSERT_TRUE(resumed && resumed->thread_info()) << again.log();
  EXPECT_EQ(resumed->thread_info()->session_id, saved);
  // The session id names the saved conversation and stays the same, while the thread id belongs to
  // one loading of it.
  EXPECT_NE(resumed->thread_info()->thread_id, first_thread);
}

// A resume refused for its mode leaves the thread the connection had: it still takes requests
// that need a viewer.
TEST(AppServerRequestsTest, RefusedResumeLeavesTheOldThreadUsable) {
  dovek_testing::TempHome home;
  dovek_app_server::server_testing::write_local_config(home.state_root());
  const std::string saved = "0a1b2c3d-0000-4000-8000-000000000003";
  dovek_app_server::server_testing::write_transcript(home.state_root(), saved, home.home(), 20);
  Server server(home);
  ASSERT_TRUE(server.initialize());
  auto resumed = server.call(resume_request(2, saved));
  ASSERT_TRUE(resumed && resumed->thread_info()) << server.log();
  // The request names the session already open and differs from the first only in its mode, so the
  // refusal can only be about the mode.
  auto bad = resume_request(3, saved);
  bad.thread_resume_request()->mode = v1::SessionMode{7};
  auto refused = server.call(bad);
  ASSERT_TRUE(refused && refused->error());
  EXPECT_EQ(refused->error()->code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(refused->error()->message, "unknown session mode");
  // Getting the same thread id back shows that the refused request did not unload the thread; a
  // fresh load would have given it a new id.
  auto again = server.call(resume_request(4, saved));
  ASSERT_TRUE(again && again->thread_info());
  EXPECT_EQ(again->thread_info()->thread_id, resumed->thread_info()->thread_id);
}

}  // namespace
}  // namespace velmora::cmd::app_server

namespace velmora::cmd::app_server {
namespace {

// Declared ahead because a test below needs it before its definition. Both stand in the unnamed
// namespace of one translation unit, so they are the same function.
std::vector<v1::Notification> turn_notes(Server& server, const std::string& turn_id);

// The input id also becomes the turn's id: the start response and the turn's notifications carry
// it, which is why tests pass the same string to turn_notes.
v1::Request turn_request(uint64_t id, std::string thread_id, std::string input_id) {
  v1::Request r;
  r.id = id;
  auto& t = r.set_turn_start_request();
  t.thread_id = std::move(thread_id);
  t.input = v1::TurnInput{.id = std::move(input_id), .text = "hello"};
  return r;
}

// Input ids are canonical and used once: the saved turns' ids count as used after a restart,
// and an id a turn start claimed is refused the second time.
TEST(AppServerRequestsTest, TurnInputIdsAreCanonicalAndUsedOnce) {
  dovek_testing::TempHome home;
  dovek_app_server::server_testing::write_local_config(home.state_root());
  const std::string saved = "0a1b2c3d-0000-4000-8000-000000000007";
  dovek_app_server::server_testing::write_transcript(home.state_root(), saved, home.home(), 5);
  Server server(home);
  ASSERT_TRUE(server.initialize());
  auto resumed = server.call(resume_request(2, saved));
  ASSERT_TRUE(resumed && resumed->thread_info()) << server.log();
  const std::string thread = resumed->thread_info()->thread_id;
  struct Row {
    const char* name;
    std::string id;
    v1::ErrorCode code;
    const char* text;
  };
  const std::string fresh = "7c0e2f4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  // The first id is `fresh` in capitals, so its spelling alone is at fault. The second has to be
  // one that write_transcript puts in the saved turns, and shows that ids are taken from the
  // transcript on resume.
  const Row rows[] = {
      {"upper case", "7C0E2F4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B", v1::ErrorCode::InvalidParams,
       "input id must be a canonical UUID"},
      {"a saved turn's id", "00000000-0000-4000-8000-000000000001", v1::ErrorCode::Conflict,
       "input id has already been used in this session"},
  };
  // Raised before each use, so the rows go out as requests 11 and 12 and the two later turn starts
  // as 13 and 14.
  uint64_t id = 10;
  for (const Row& row : rows) {
    auto reply = server.call(turn_request(++id, thread, row.id));
    ASSERT_TRUE(reply && reply->error()) << row.name << server.log();
    EXPECT_EQ(reply->error()->code, row.code) << row.name;
    EXPECT_EQ(reply->error()->message, row.text) << row.name;
  }
  // The first use begins a turn (its model cannot be reached); the id stays used after it.
  (void)server.call(turn_request(++id, thread, fresh));
  (void)turn_notes(server, fresh);
  // The earlier turn has been waited for, so this refusal is not about a running turn. That case
  // has the same Conflict code, and only the message tells the two apart.
  auto again = server.call(turn_request(++id, thread, fresh));
  ASSERT_TRUE(again && again->error()) << server.log();
  EXPECT_EQ(again->error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(again->error()->message, "input id has already been used in this session");
}

}  // namespace
}  // namespace velmora::cmd::app_server

namespace velmora::cmd::app_server {
namespace {

using chat_stream::answer;
using chat_stream::finish;
using chat_stream::text;
using dovek_testing::GatewayReply;
using dovek_testing::HttpResponse;

// A signed-in home whose gateway is a fake on 127.0.0.1 that answers with scripted streams.
class SignedInHome {
 public:
  // The members are built before this body runs, so both fakes already exist when the sign-in is
  // set up on them.
  SignedInHome() { daemon_testing::sign_in_on_fakes(home, gateway, issuer, answer(R"({"title":"A title"})")); }

  // Every transcript line that names `turn_id`.
  std::vector<std::string> transcript_lines(const std::string& turn_id) const {
    // Searches every .jsonl file under the sessions folder for the id as plain text, wherever it
    // stands in the line. File errors are not thrown: a missing folder or a failed step ends the
    // walk, and the lines found so far are returned.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home.state_root() / "sessions", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".jsonl") continue;
      std::ifstream in(it->path());
      for (std::string line; std::getline(in, line);)
        if (line.find(turn_id) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Tests declare this object before their Server, so the gateway and issuer remain up until the
  // server has exited.
  dovek_testing::TempHome home;
  dovek_testing::FakeGateway gateway;
  dovek_testing::HttpServer issuer;
};

// The notifications of one turn, up to and with its final one.
std::vector<v1::Notification> turn_notes(Server& server, const std::string& turn_id) {
  std::vector<v1::Notification> out;
  // Stores a notification and returns true when it is the last one of the wanted turn, whether
  // completed or failed. Notifications of other kinds or turns are stored too, so callers filter
  // them; responses are passed over.
  auto take = [&](const v1::ServerFrame& frame) {
    if (!frame.notification()) return false;
    out.push_back(*frame.notification());
    const auto& n = *frame.notification();
    return (n.turn_completed() && n.turn_completed()->turn_id == turn_id) ||
           (n.turn_failed() && n.turn_failed()->turn_id == turn_id);
  };
  // Notifications that arrived ahead of an earlier response are already in `notes`, so they are
  // taken before the stream is read. If two were kept there and the final one comes from the
  // stream, the result holds three, in order of arrival. Reading the stream first could wait for a
  // final frame that had already been received.
  for (const auto& f : server.notes)
    if (take(f)) return out;
  server.notes.clear();
  while (auto body = server.client().read_frame()) {
    auto frame = v1::decode_server_frame(*body);
    // A bad frame ends the collection as well, and so does a closed stream, so the last element is
    // not certain to be the final notification. Callers check it themselves.
    if (!frame || take(*frame)) break;
  }
  return out;
}

// Uses request id 2, so callers number their own requests from 3. On failure it records the error
// and returns an empty string, which the caller must test for.
std::string thread_of(Server& server, const std::filesystem::path& cwd) {
  auto started = server.call(start_request(2, cwd));
  EXPECT_TRUE(started && started->thread_info())
      << (started && started->error() ? started->error()->message : "") << server.log();
  return started && started->thread_info() ? started->thread_info()->thread_id : "";
}

// A turn reaches the viewer as TurnStarted, its events and TurnCompleted, and its lines are in
// the transcript.
TEST(AppServerTurnsTest, ATurnReachesTheViewerAndTheTranscript) {
  SignedInHome home;
  // The reply is queued before the turn starts, so it is ready when the server asks for it. The
  // text comes in two pieces to show that the stream is put together in order.
  home.gateway.push_chat(GatewayReply::sse({text("Hel"), text("lo there"), finish("stop")}));
  Server server(home.home);
  ASSERT_TRUE(server.initialize());
  const std::string thread = thread_of(server, home.home.home());
  ASSERT_FALSE(thread.empty());
  const std::string turn = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  auto reply = server.call(turn_request(3, thread, turn));
  ASSERT_TRUE(reply && reply->turn_start_response())
      << (reply && reply->error() ? reply->error()->message : "") << server.log();
  EXPECT_EQ(reply->turn_start_response()->turn_id, turn);
  auto notes = turn_notes(server, turn);
  ASSERT_FALSE(notes.empty()) << server.log();
  // These point into `notes`, which must not change while they are in use.
  std::vector<const v1::Notification*> of_turn;
  std::string said;
  for (const auto& n : notes) {
    if (n.turn_started() || n.turn_completed() || n.turn_failed()) of_turn.push_back(&n);
    if (n.turn_event_notification()) {
      EXPECT_EQ(n.turn_event_notification()->turn_id, turn);
      // Only the joined text is compared, "Hel" and "lo there" giving "Hello there", so the test
      // does not depend on how the server splits its events.
      if (const auto* t = n.turn_event_notification()->event->assistant_text()) said += t->text;
    }
  }
  // Exactly two means one start and one ending. The indexes below then fix their order.
  ASSERT_EQ(of_turn.size(), 2u) << server.log();
  ASSERT_TRUE(of_turn[0]->turn_started());
  EXPECT_EQ(of_turn[0]->turn_started()->turn_id, turn);
  ASSERT_TRUE(of_turn[1]->turn_completed()) << (of_turn[1]->turn_failed() ? of_turn[1]->turn_failed()->error : "");
  EXPECT_FALSE(of_turn[1]->turn_completed()->cancelled);
  EXPECT_EQ(said, "Hello there");
  auto lines = home.transcript_lines(turn);
  bool user = false, answer = false;
  // The user's message and the answer may be on different lines, so each flag stays set once
  // found. Both lines must carry the turn's id, since the others were filtered out.
  for (const auto& l : lines) {
    user = user || l.find("\"kind\":\"user\"") != std::string::npos;
    answer = answer || l.find("Hello there") != std::string::npos;
  }
  EXPECT_TRUE(user && answer) << lines.size();
}

v1::Request interrupt_request(uint64_t id, std::string thread_id) {
  v1::Request r;
  r.id = id;
  r.set_turn_interrupt_request().thread_id = std::move(thread_id);
  return r;
}

// An interrupt stops the running turn, which ends as cancelled; with no turn running it
// interrupts nothing.
TEST(AppServerTurnsTest, InterruptCancelsTheRunningTurn) {
  SignedInHome home;
  // The answer starts, then the model stalls far longer than the test waits.
  home.gateway.push_chat(GatewayReply{
      .response =
          HttpResponse::streamed({{.data = "data: " + text("Working") + "\n\n", .delay = {}},
                                  {.data = "data: " + finish("stop") + "\n\n", .delay = std::chrono::seconds(20)}})});
  Server server(home.home);
  ASSERT_TRUE(server.initialize());
  const std::string thread = thread_of(server, home.home.home());
  ASSERT_FALSE(thread.empty());
  const std::string turn = "6e5d4c3b-2a1f-4e0d-9c8b-7a6f5e4d3c2b";
  auto reply = server.call(turn_request(3, thread, turn));
  ASSERT_TRUE(reply && reply->turn_start_response()) << server.log();
  // Running once its first text has arrived.
  bool running = false;
  // Waiting for the first text makes sure that the turn is under way, so the interrupt below meets
  // a running turn and not one still starting. The frames read here are not stored, and turn_notes
  // needs only the ending.
  while (!running) {
    auto body = server.client().read_frame();
    ASSERT_TRUE(body) << server.log();
    auto frame = v1::decode_server_frame(*body);
    ASSERT_TRUE(frame);
    if (frame->notification() && frame->notification()->turn_event_notification()) running = true;
  }
  // A second message while it runs is refused, and its id stays free.
  auto busy = server.call(turn_request(6, thread, "8a7f6e5d-4c3b-4a2f-9e1d-0c9b8a7f6e5d"));
  ASSERT_TRUE(busy && busy->error()) << server.log();
  EXPECT_EQ(busy->error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(busy->error()->message, "a turn is already running");
  auto interrupted = server.call(interrupt_request(4, thread));
  ASSERT_TRUE(interrupted && interrupted->accepted()) << server.log();
  EXPECT_TRUE(interrupted->accepted()->accepted);
  auto notes = turn_notes(server, turn);
  ASSERT_FALSE(notes.empty());
  // An interrupted turn ends as completed with `cancelled` set, and not as a failed turn.
  ASSERT_TRUE(notes.back().turn_completed()) << server.log();
  EXPECT_TRUE(notes.back().turn_completed()->cancelled);
  // The final notification has been read, so no turn is left. The request is still answered
  // normally, with false in place of an error.
  auto idle = server.call(interrupt_request(5, thread));
  ASSERT_TRUE(idle && idle->accepted());
  EXPECT_FALSE(idle->accepted()->accepted);
}

// The id of a turn that ran stays used when the saved session is loaded again by a new server.
TEST(AppServerTurnsTest, ATurnsIdIsRefusedAfterARestart) {
  SignedInHome home;
  home.gateway.push_chat(answer("Done"));
  const std::string turn = "7f6e5d4c-3b2a-4f1e-8d0c-9b8a7f6e5d4c";
  std::string saved;
  {
    Server server(home.home);
    ASSERT_TRUE(server.initialize());
    auto started = server.call(start_request(2, home.home.home()));
    ASSERT_TRUE(started && started->thread_info()) << server.log();
    auto reply = server.call(turn_request(3, started->thread_info()->thread_id, turn));
    ASSERT_TRUE(reply && reply->turn_start_response()) << server.log();
    // Waits for the turn to finish before the scope ends the server, so the next server resumes a
    // session whose turn ran to completion.
    auto notes = turn_notes(server, turn);
    ASSERT_TRUE(!notes.empty() && notes.back().turn_completed()) << server.log();
    // The session id is kept rather than the thread id, because a new server gives the loaded
    // session a thread id of its own.
    saved = started->thread_info()->session_id;
  }
  Server again(home.home);
  ASSERT_TRUE(again.initialize());
  auto resumed = again.call(resume_request(2, saved));
  ASSERT_TRUE(resumed && resumed->thread_info()) << again.log();
  // The id was recorded by a server that really ran the turn, not by a transcript the test wrote,
  // so this covers both the saving and the reading of used ids.
  auto reused = again.call(turn_request(3, resumed->thread_info()->thread_id, turn));
  ASSERT_TRUE(reused && reused->error()) << again.log();
  EXPECT_EQ(reused->error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(reused->error()->message, "input id has already been used in this session");
}

}  // namespace
}  // namespace velmora::cmd::app_server
