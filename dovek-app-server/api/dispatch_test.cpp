/*
 * Drives requests through handle_request on an AppServer built over fakes, and checks the reply's
 * id, error code, exact message and the state left behind. The fixture makes connections that
 * share one hub, one account and one client; a test normally initializes the connection, then
 * changes those shared fakes (drops the account, installs a FakeSession, closes the gate) to bring
 * about the refusal it looks for. A few tests go below handle_request, to native_session,
 * ClientTerms or one handler table. The agent catalog tests at the end need no connection.
 */
#include "dovek-app-server/api/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/agent_catalog.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/api/workspace_requests.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/session_testing.h"
#include "dovek-protocol/v1/codec.h"
#include "testing/temp_home.h"
#include "text/utf8.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::api::AppServer;
using dovek_app_server::api::identity::test_support::FakeCredentials;
using dovek_app_server::hub::SessionHub;
using dovek_app_server::server_testing::FakeSession;
using dovek_app_server::server_testing::TestClient;

// gtest builds a new fixture for each test, so a hub closed or an account dropped in one test does
// not reach the next. Within a test that state stays changed, and a loop over cases has to restore
// it itself.
class DispatchTest : public ::testing::Test {
 protected:
  // Each call makes a separate AppServer, but the config, credentials, hub and outbound are the
  // fixture's, so two connections in one test see the same sessions and the same account. The
  // result is not initialized: requests other than initialize are refused until initialize() has
  // succeeded on it.
  std::shared_ptr<AppServer> connection(bool remote, uint8_t host_kind = 0,
                                        std::optional<workspace::Workspace> folders = std::nullopt) {
    // The state root names a folder that no test creates. Tests that need a real folder make a
    // temporary one and pass it as the workspace.
    return AppServer::from_origin({.paths = dovek_config::paths::Paths::from_root("/nonexistent/state").value(),
                                   .config = config,
                                   .credentials = credentials,
                                   .outbound = client.outbound(),
                                   .origin = {.name = dovek_app_server::server::ServerName::from("Test server"),
                                              .hub = hub,
                                              .memory = nullptr,
                                              .remote = remote,
                                              .host_kind = host_kind,
                                              .runtime = nullptr,
                                              .workspace = std::move(folders)},
                                   .installation = {.installation_id = "install-1", .created_at = {}},
                                   .blocking = rt.blocking_executor()});
  }
  // Blocks the test thread until the reply is complete, so the fakes may be changed again as soon
  // as it returns. A request that must wait for a later step of the test cannot go through here,
  // because that step would never be reached.
  v1::Response handle(const std::shared_ptr<AppServer>& app, v1::Request request) {
    return dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(app, std::move(request))).wait();
  }
  // Returns the whole reply, so that a caller can check either the error or the response. The
  // default request asks for no interactivity and no organization, the two things a remote
  // connection is refused.
  v1::Response initialize(const std::shared_ptr<AppServer>& app, v1::InitializeRequest init = {}) {
    v1::Request r;
    r.id = 1;
    // The setter selects the method and returns a reference to its body, which the assignment then
    // fills. Calling the setter alone, as request_of does, leaves a default body.
    r.set_initialize_request() = std::move(init);
    return handle(app, std::move(r));
  }

  // Declared first because members are built in this order and destroyed in reverse: the client
  // takes the runtime's executor, so the runtime has to exist before it and outlive it.
  dovek_async::Runtime rt{2, 1};
  TestClient client{rt.executor()};
  // The built-in settings, but a started thread's warm-up asks a closed loopback port for plugins.
  std::shared_ptr<const dovek_config::Config> config = [] {
    auto c = std::make_shared<dovek_config::Config>();
    c->development.managed_agents_url = "http://127.0.0.1:1";
    return c;
  }();
  // Held by pointer so that a test can change the account after a connection was built from it.
  // "acct" is also the account most fake sessions are given, which lets them pass the account
  // check.
  std::shared_ptr<FakeCredentials> credentials = [] {
    auto c = std::make_shared<FakeCredentials>();
    c->account = "acct";
    return c;
  }();
  // Shared by all connections of a test, which is how a session installed in the hub shows up in
  // the initialize reply of each.
  std::shared_ptr<SessionHub> hub = SessionHub::exclusive();
};

// One admission case: the flags prepare the connection, code and text are the refusal expected.
// host_signed_in and lost_viewer are applied after initialize, so a row can describe something
// lost while the connection was already in use.
struct Row {
  const char* name;
  bool remote;
  bool initialize;
  bool host_signed_in;
  bool lost_viewer;
  // Number of the request's method; 0 matches no case in request_of and leaves the request without
  // one.
  uint32_t method;
  v1::ErrorCode code;
  const char* text;
};

// Bodies keep their defaults, so these requests suit checks made before a handler looks at its
// fields. A method missing from the switch yields a request with no method, so a new row in a
// table needs its case here first or it will test the wrong refusal.
v1::Request request_of(uint32_t method) {
  v1::Request r;
  // Differs from the id 1 that initialize() uses, so a reply carrying the earlier request's id
  // would be noticed.
  r.id = 42;
  switch (method) {
    case v1::Request::kInitializeRequest:
      r.set_initialize_request();
      break;
    case v1::Request::kSessionListRequest:
      r.set_session_list_request();
      break;
    case v1::Request::kTurnStartRequest:
      r.set_turn_start_request();
      break;
    case v1::Request::kThreadStartRequest:
      r.set_thread_start_request();
      break;
    case v1::Request::kDaemonUpdateRequest:
      r.set_daemon_update_request();
      break;
    default:
      break;  // no method
  }
  return r;
}

// Each admission step refuses with its own code and text under the request's id, and the
// connection goes on answering.
TEST_F(DispatchTest, AdmissionRefusals) {
  using enum v1::ErrorCode;
  // Each row breaks the step it names and leaves the others satisfied, so the text tells which
  // step answered. The two remote rows differ in whether initialize has run: the sign-in is
  // required of initialize itself as well as of the requests after it.
  const Row rows[] = {
      {"no method", false, true, true, false, 0, InvalidRequest, "request has no known method"},
      {"before initialize", false, false, true, false, v1::Request::kSessionListRequest, NotInitialized,
       "app-server is not initialized"},
      {"remote without sign-in", true, true, false, false, v1::Request::kSessionListRequest, Forbidden,
       "This host's sign-in changed or is unavailable; reconnect remote control after signing in"},
      {"remote initialize without sign-in", true, false, false, false, v1::Request::kInitializeRequest, Forbidden,
       "This host's sign-in changed or is unavailable; reconnect remote control after signing in"},
      {"lost viewer", false, true, true, true, v1::Request::kTurnStartRequest, Conflict,
       "This session is open in another viewer; select it again to take control"},
      {"daemon update", false, true, true, false, v1::Request::kDaemonUpdateRequest, Forbidden,
       "Daemon updates are handled by the host maintenance connection"},
  };
  for (const Row& row : rows) {
    // An earlier row may have dropped the account. Without this the next remote row would fail in
    // its own initialize instead of at the step it names.
    credentials->account = "acct";
    auto app = connection(row.remote);
    if (row.initialize) {
      ASSERT_FALSE(initialize(app).error()) << row.name;
    }
    // Comes after initialize, because a remote initialize without an account is itself refused and
    // the assertion above would end the test.
    if (!row.host_signed_in) credentials->account.reset();
    // The session is installed without adding this connection to its subscribers, and that is what
    // makes it a viewer that lost its session. Tests that have to pass this check call
    // subscribers().add with the app's subscriber_id.
    if (row.lost_viewer) app->install_session(std::make_shared<FakeSession>("t1", "t1", "acct"));
    auto reply = handle(app, request_of(row.method));
    EXPECT_EQ(reply.id, 42u) << row.name;
    ASSERT_TRUE(reply.error()) << row.name;
    EXPECT_EQ(reply.error()->code, row.code) << row.name;
    EXPECT_EQ(reply.error()->message, row.text) << row.name;
  }
}

// A viewer that lost its session may still list, start and resume.
TEST_F(DispatchTest, LostViewerMayStillChooseAnotherThread) {
  auto app = connection(false);
  ASSERT_FALSE(initialize(app).error());
  app->install_session(std::make_shared<FakeSession>("t1", "t1", "acct"));
  for (uint32_t method : {v1::Request::kSessionListRequest, v1::Request::kThreadStartRequest}) {
    auto reply = handle(app, request_of(method));
    // The handlers may still fail for reasons of their own, since the bodies are empty; only the
    // lost-viewer refusal is ruled out.
    EXPECT_FALSE(reply.error() && reply.error()->message == dovek_app_server::api::kOtherViewer) << method;
  }
}

// The in-process server's hub is not one a client may stop or retire.
TEST_F(DispatchTest, StopAndRetireOfAnExclusiveHubAreRefused) {
  auto app = connection(false);
  ASSERT_FALSE(initialize(app).error());
  v1::Request stop;
  stop.id = 5;
  stop.set_server_shutdown_request();
  auto refused = handle(app, std::move(stop));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::InvalidRequest);
  EXPECT_EQ(refused.error()->message, "This server cannot be stopped this way");
  v1::Request retire;
  retire.id = 6;
  retire.set_server_retire_request();
  auto not_retired = handle(app, std::move(retire));
  ASSERT_TRUE(not_retired.error());
  EXPECT_EQ(not_retired.error()->message, "This server cannot be retired this way");
  // Checked apart from the replies: a handler that closed the hub and then answered with an error
  // would pass every check above.
  EXPECT_FALSE(hub->is_closed());
}

// native_session() is called directly, so the viewer check of handle_request does not come into
// play and the external session needs no subscriber. The two failures differ: with no session
// there is nothing to act on, while an external one is refused for its kind.
TEST_F(DispatchTest, NativeSessionNeedsTheOwnEngine) {
  auto app = connection(false);
  auto none = app->native_session();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "thread is not installed");
  auto external = std::make_shared<FakeSession>("t1", "t1", "acct", dovek_app_server::backend::Kind::External);
  app->install_session(external);
  auto refused = app->native_session();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(refused.error().message, "This action is not supported by the external agent backend");
}

// On a connection that views no thread, the requests on a turn or a prompt answer as each says:
// a start, a steer and a rewind are refused, while an interrupt and the answers to a prompt only
// report that they reached nothing.
TEST_F(DispatchTest, TurnRequestsWithoutAThreadAnswerAsEachSays) {
  auto app = connection(false);
  ASSERT_FALSE(initialize(app).error());
  const v1::TurnInput input{.id = "7c0e2f4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", .text = "hi"};
  struct Case {
    // The whole expected outcome as one string, so that errors and plain answers fit the same
    // table. The leading number is the error code cast to int.
    v1::Request request;
    const char* answer;
  };
  // The size has to match the cases filled below: an entry left as constructed has no method and a
  // null answer.
  std::vector<Case> cases(6);
  // Assigning the pair resets the request, so it has to come before the setter that fills the
  // request in.
  cases[0] = {{}, "4 no active thread; call thread/start first"};
  cases[0].request.set_turn_start_request() = {.thread_id = "t1", .input = input};
  cases[1] = {{}, "4 no active thread"};
  cases[1].request.set_turn_steer_request() = {.thread_id = "t1", .turn_id = std::nullopt, .input = input};
  cases[2] = {{}, "3 thread is not installed"};
  cases[2].request.set_thread_rewind_request() = {.thread_id = "t1", .turn_id = input.id, .replacement = input};
  cases[3] = {{}, "accepted false"};
  cases[3].request.set_turn_interrupt_request().thread_id = "t1";
  cases[4] = {{}, "accepted false"};
  cases[4].request.set_approval_respond_request() = {.approval_id = "a1", .decision = v1::ApprovalDecision::Approve};
  cases[5] = {{}, "accepted false"};
  cases[5].request.set_user_input_respond_request().request_id = "q1";
  for (auto& c : cases) {
    // Read before the request is moved away, because the failure messages below still need the
    // number.
    const uint32_t method = c.request.method.number();
    c.request.id = 4;
    auto reply = handle(app, std::move(c.request));
    EXPECT_EQ(reply.id, 4u) << method;
    // An error of code 4 with the text "no active thread" becomes "4 no active thread", and an
    // accepted reply whose flag is false becomes "accepted false". Any other reply becomes
    // "another reply", which equals none of the expected answers and so fails.
    const std::string answer =
        reply.error()      ? std::to_string(static_cast<int>(reply.error()->code)) + " " + reply.error()->message
        : reply.accepted() ? (reply.accepted()->accepted ? "accepted true" : "accepted false")
                           : "another reply";
    EXPECT_EQ(answer, c.answer) << method;
  }
}

TEST_F(DispatchTest, GatedWorkIsRefusedOnceTheServerStops) {
  auto app = connection(false);
  ASSERT_FALSE(initialize(app).error());
  // The hub is a parameter and not a capture: a coroutine copies its parameters into its own
  // frame, while captures live in the lambda object, here a temporary that is gone at the end of
  // this statement, possibly before the coroutine has finished.
  auto hold = dovek_async::spawn(rt.executor(), [](std::shared_ptr<SessionHub> hub) -> dovek_async::Async<void> {
    auto op = hub->hold_gate();
    auto gate = co_await std::move(op);
    gate.close();
  }(hub));
  // The gate has to be closed before the next request is sent, or the thread start could still get
  // its permit.
  hold.wait();
  auto refused = handle(app, request_of(v1::Request::kThreadStartRequest));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->message, "The Dovek server is stopping; try again");
  auto listed = handle(app, request_of(v1::Request::kSessionListRequest));
  ASSERT_TRUE(listed.error());
  // Listing is not gated work, so the closed gate does not concern it. It still ends in an error
  // in this fixture, and the test needs only that the reason is not the stopping server.
  EXPECT_NE(listed.error()->message, "The Dovek server is stopping; try again");
}

TEST_F(DispatchTest, InitializeRecordsTheTermsOnce) {
  auto app = connection(false);
  EXPECT_FALSE(app->is_initialized());
  EXPECT_EQ(app->watcher().name, "another viewer");
  v1::InitializeRequest init;
  init.client = v1::ClientInfo{.name = "velmora-desktop", .version = "1"};
  init.interactive = true;
  init.plugin_organization = " \t";
  auto reply = initialize(app, init);
  ASSERT_TRUE(reply.initialize_response());
  const auto& r = *reply.initialize_response();
  // The protocol version and the server version are pinned as literals, so raising either one
  // means changing it here too.
  EXPECT_EQ(r.protocol_version, 52);
  EXPECT_EQ(r.server->name, "Test server");
  EXPECT_EQ(r.server->version, "0.1.116");
  EXPECT_EQ(r.installation_id, "install-1");
  EXPECT_EQ(r.supported_speeds, (std::vector<v1::Speed>{v1::Speed::Standard, v1::Speed::Fast, v1::Speed::UltraFast}));
  EXPECT_TRUE(r.supports_prompt_catalog && r.supports_agent_catalog);
  EXPECT_TRUE(app->is_initialized());
  EXPECT_TRUE(app->presentation());
  EXPECT_TRUE(app->interactive());
  // The label derived from the client's name replaces the "another viewer" that watcher() gave
  // before initialize.
  EXPECT_EQ(app->watcher().name, "Desktop");

  // This second request carries default terms, with interactivity off. That interactive() is still
  // true afterwards shows that the refused call did not overwrite the terms recorded by the first.
  auto again = initialize(app);
  ASSERT_TRUE(again.error());
  EXPECT_EQ(again.error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(again.error()->message, "initialize has already been called");
  EXPECT_TRUE(app->interactive());

  // Initialization is not permanent: dropping the recorded terms takes is_initialized() back to
  // false.
  app->forget_terms();
  EXPECT_FALSE(app->is_initialized());
}

// from_request works on the request alone, so no connection is made. Label and presentation are
// independent: the mobile and web names get the generic label yet count as presentation, while the
// terminal client has a label of its own and does not.
TEST_F(DispatchTest, TermsOfTheClientNames) {
  struct Case {
    const char* name;
    const char* label;
    bool presentation;
  };
  for (const Case& c : {Case{"velmora-tui", "CLI", false}, Case{"velmora-mobile", "another viewer", true},
                        Case{"velmora-web", "another viewer", true}, Case{"", "another viewer", false}}) {
    v1::InitializeRequest init;
    // An empty name in the table stands for a client that sends no ClientInfo at all, not for one
    // that sends an empty name.
    if (*c.name) init.client = v1::ClientInfo{.name = c.name, .version = std::nullopt};
    auto terms = dovek_app_server::api::ClientTerms::from_request(init);
    EXPECT_EQ(terms.label, c.label) << c.name;
    EXPECT_EQ(terms.presentation, c.presentation) << c.name;
  }
  v1::InitializeRequest init;
  // The level builds up on the same request: external sessions with native approvals give 1, and
  // answering user input on top of them gives 2.
  init.external_sessions = true;
  init.native_approvals = true;
  EXPECT_EQ(dovek_app_server::api::ClientTerms::from_request(init).external_level, 1);
  init.answers_user_input = true;
  EXPECT_EQ(dovek_app_server::api::ClientTerms::from_request(init).external_level, 2);
}

// A remote client is refused interactivity and an organization, may then initialize plainly, and
// is never interactive, not even on a server of host kind 2.
TEST_F(DispatchTest, RemoteClientIsNeverInteractive) {
  auto app = connection(/*remote=*/true, /*host_kind=*/2);
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the two
  // lambdas have different types and the braced list has no common element type to deduce.
  for (auto mutate : {+[](v1::InitializeRequest& r) { r.interactive = true; },
                      +[](v1::InitializeRequest& r) { r.plugin_organization = "org"; }}) {
    v1::InitializeRequest init;
    mutate(init);
    auto refused = initialize(app, init);
    ASSERT_TRUE(refused.error());
    EXPECT_EQ(refused.error()->code, v1::ErrorCode::Forbidden);
    EXPECT_EQ(refused.error()->message,
              "Only a client on this machine may be interactive or choose the plugins' organization");
  }
  // Runs on the connection that was just refused twice. It can succeed only because a refused
  // initialize records no terms; otherwise this call would get the "already been called" conflict.
  auto fine = initialize(app);
  ASSERT_TRUE(fine.initialize_response());
  EXPECT_FALSE(app->interactive());
  EXPECT_FALSE(app->watcher().local_interactive);
  auto local = connection(/*remote=*/false, /*host_kind=*/2);
  // The same host kind makes a local connection interactive even before initialize, so the false
  // above comes from being remote and not from the host kind.
  EXPECT_TRUE(local->interactive());
}

// A workspace root whose name is not UTF-8 is told as text with the bytes replaced, so that the
// reply can still be read.
TEST_F(DispatchTest, InitializeTellsARootThatIsNotUtf8AsText) {
  dovek_testing::TempDir dir;
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here nothing follows it, so the name
  // is invalid as text. Linux file systems commonly accept it, since they treat names as plain
  // bytes.
  const std::filesystem::path odd = dir.path() / "caf\xe9";
  std::filesystem::create_directories(odd);
  auto root = workspace::Workspace::fixed(odd);
  ASSERT_TRUE(root);
  auto app = connection(/*remote=*/false, /*host_kind=*/0, std::move(*root));
  auto r = initialize(app);
  ASSERT_TRUE(r.initialize_response()) << (r.error() ? r.error()->message : "");
  ASSERT_EQ(r.initialize_response()->roots.size(), 1u);
  // Compared with the canonical path, so that the test also holds where the temporary folder is
  // reached through a symbolic link.
  EXPECT_EQ(r.initialize_response()->roots[0], dovek_text::lossy_utf8(std::filesystem::canonical(odd).native()));
  EXPECT_TRUE(dovek_text::is_valid_utf8(r.initialize_response()->roots[0]));
  v1::ServerFrame frame;
  frame.set_response() = r;
  auto bytes = v1::encode_frame(frame);
  ASSERT_TRUE(bytes);
  // The first four bytes are a prefix that encode_frame puts before the message and
  // decode_server_frame does not take.
  EXPECT_TRUE(v1::decode_server_frame(bytes->substr(4))) << "the reply reads back";
}

// A server bound to one folder tells that folder as the client's `cwd`; a server over the
// machine's folders tells none.
TEST_F(DispatchTest, InitializeTellsTheFolderOfABoundWorkspace) {
  dovek_testing::TempDir dir;
  const std::filesystem::path here = dir.path() / "caf\xe9";
  std::filesystem::create_directories(here);
  auto bound = workspace::Workspace::fixed(here);
  ASSERT_TRUE(bound);
  auto app = connection(/*remote=*/false, /*host_kind=*/0, std::move(*bound));
  auto r = initialize(app);
  ASSERT_TRUE(r.initialize_response()) << (r.error() ? r.error()->message : "");
  EXPECT_EQ(r.initialize_response()->cwd, dovek_text::lossy_utf8(std::filesystem::canonical(here).native()));
  auto machine = connection(/*remote=*/false, /*host_kind=*/0,
                            workspace::Workspace(workspace::Workspace::Machine{.roots = {dir.path()}}));
  auto m = initialize(machine);
  ASSERT_TRUE(m.initialize_response()) << (m.error() ? m.error()->message : "");
  EXPECT_EQ(m.initialize_response()->roots.size(), 1u);
  // The machine workspace also has exactly one root, so the absent cwd follows from the kind of
  // workspace and not from the number of roots.
  EXPECT_FALSE(m.initialize_response()->cwd);
}

// A remote client learns how many sessions are at work, not which.
TEST_F(DispatchTest, RemoteInitializeHidesTheWorkingSessions) {
  auto busy = std::make_shared<FakeSession>("t1", "t1", "acct");
  busy->working = true;
  // Installed in the hub and on neither connection. Both connections below read this one hub, so
  // the difference between their replies comes from the remote flag alone.
  hub->install(busy);
  auto remote = connection(true);
  auto r = initialize(remote);
  ASSERT_TRUE(r.initialize_response());
  EXPECT_EQ(r.initialize_response()->working_sessions, 1u);
  EXPECT_TRUE(r.initialize_response()->working.empty());
  auto local = connection(false);
  auto l = initialize(local);
  ASSERT_TRUE(l.initialize_response());
  ASSERT_EQ(l.initialize_response()->working.size(), 1u);
  EXPECT_EQ(l.initialize_response()->working[0].thread_id, "t1");
}

}  // namespace

namespace {

// Input for an external agent's session is checked against the current account before anything
// else: another account's session is refused for that, whichever request brings the input.
TEST_F(DispatchTest, InputForAnotherAccountsSessionIsRefusedFirst) {
  auto app = connection(false);
  ASSERT_FALSE(initialize(app).error());
  // The session's account differs from the signed-in "acct". An external session of the right
  // account is refused for these requests with another text, as the next test shows, so the
  // message tells which check came first.
  auto external = std::make_shared<FakeSession>("t1", "t1", "acct-other", dovek_app_server::backend::Kind::External);
  auto started = external->thread_started();
  // Without this subscription the connection would count as a viewer that lost its session, and
  // the requests would be refused before the account is compared.
  external->subscribers().add(app->subscriber_id(), client.outbound(), {}, started);
  app->install_session(external);
  const v1::TurnInput input{.id = "7c0e2f4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", .text = "hi"};
  v1::Request start;
  start.set_turn_start_request() = {.thread_id = "t1", .input = input};
  v1::Request steer;
  steer.set_turn_steer_request() = {.thread_id = "t1", .turn_id = std::nullopt, .input = input};
  v1::Request rewind;
  rewind.set_thread_rewind_request() = {.thread_id = "t1", .turn_id = input.id, .replacement = input};
  for (auto& request : {start, steer, rewind}) {
    auto reply = handle(app, request);
    ASSERT_TRUE(reply.error()) << request.method.number();
    EXPECT_EQ(reply.error()->code, v1::ErrorCode::InvalidParams) << request.method.number();
    EXPECT_EQ(reply.error()->message, "This session belongs to another account") << request.method.number();
  }
}

// A session whose engine serves none of the requests on a conversation answers each with the one
// refusal of its kind, after the checks every request on the viewed session passes.
TEST_F(DispatchTest, RequestsTheEngineDoesNotServeGetItsOneRefusal) {
  auto app = connection(false);
  ASSERT_FALSE(initialize(app).error());
  auto external = std::make_shared<FakeSession>("t1", "t1", "acct", dovek_app_server::backend::Kind::External);
  auto started = external->thread_started();
  // With the account matching and the connection subscribed, the earlier checks pass, which leaves
  // the kind of engine as the reason for the refusal.
  external->subscribers().add(app->subscriber_id(), client.outbound(), {}, started);
  app->install_session(external);
  const v1::TurnInput input{.id = "7c0e2f4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", .text = "hi"};
  std::vector<v1::Request> requests(10);
  requests[0].set_turn_start_request() = {.thread_id = "t1", .input = input};
  requests[1].set_turn_steer_request() = {.thread_id = "t1", .turn_id = std::nullopt, .input = input};
  requests[2].set_thread_rewind_request() = {.thread_id = "t1", .turn_id = input.id, .replacement = input};
  requests[3].set_turn_interrupt_request().thread_id = "t1";
  requests[4].set_thread_compact_request().thread_id = "t1";
  requests[5].set_thread_goal_request().thread_id = "t1";
  // This request and the last two name no thread; they concern the session the connection views,
  // which is why one has to be installed.
  requests[6].set_shell_list_request();
  requests[7].set_thread_settings_update_request().thread_id = "t1";
  requests[8].set_thread_mcp_reload_request();
  requests[9].set_thread_tools_read_request();
  for (auto& request : requests) {
    auto reply = handle(app, request);
    ASSERT_TRUE(reply.error()) << request.method.number();
    EXPECT_EQ(reply.error()->code, v1::ErrorCode::InvalidParams) << request.method.number();
    EXPECT_EQ(reply.error()->message, "This action is not supported by the external agent backend")
        << request.method.number();
  }
}

// A request that comes while another viewer is being attached waits for the attachment, and is
// then refused for the session it has lost instead of acting on it.
TEST_F(DispatchTest, ARequestWaitingOnAViewerChangeIsRefusedOnceItsSessionIsTaken) {
  auto app = connection(false);
  ASSERT_FALSE(initialize(app).error());
  std::shared_ptr<FakeSession> session;
  // Made inside the runtime so that the session belongs to one of its loops; the assertion after
  // this block confirms which one.
  rt.block_on([&] {
    session = std::make_shared<FakeSession>("t1", "t1", "acct", dovek_app_server::backend::Kind::External);
    auto started = session->thread_started();
    session->subscribers().add(app->subscriber_id(), client.outbound(), {}, started);
  });
  app->install_session(session);
  const auto home = rt.loop(0).executor();
  // The test's sequence rests on this: the attachment, the request and the take-over are all
  // spawned on loop 0, the session's own, and so do not race on two loops.
  ASSERT_EQ(*session->loop().loop(), rt.loop(0));

  // A coroutine reaches its captures through the lambda object, so this has to stay a named local
  // that outlives the coroutine it starts; the same goes for take_over.
  auto attach = [&]() -> dovek_async::Async<std::shared_ptr<backend::Session::Attachment>> {
    auto op = session->begin_attach();
    // Put behind a pointer so that the attachment outlives this coroutine and can be ended at a
    // chosen moment with reset().
    co_return std::make_shared<backend::Session::Attachment>(co_await std::move(op));
  };
  auto attachment = dovek_async::spawn(home, attach()).wait();
  v1::Request list;
  list.id = 8;
  list.set_shell_list_request();
  // Spawned here instead of going through handle(), which would block on the reply while the
  // attachment is still held, so that the take-over could never run.
  auto waiting = dovek_async::spawn(home, dovek_app_server::api::handle_request(app, std::move(list)));
  // The new viewer replaces this connection, then the attachment ends.
  auto take_over = [&]() -> dovek_async::Async<void> {
    // Removed before the attachment ends. In the other order the waiting request could go on while
    // this connection still counts as a viewer, and would then be handled instead of refused.
    session->subscribers().remove(app->subscriber_id());
    attachment.reset();
    co_return;
  };
  dovek_async::spawn(home, take_over()).wait();
  auto reply = waiting.wait();
  EXPECT_EQ(reply.id, 8u);
  ASSERT_TRUE(reply.error());
  EXPECT_EQ(reply.error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(reply.error()->message, dovek_app_server::api::kOtherViewer);
}

// A table of handlers reached by a method it has no row for answers with an internal error that
// names the method, not with a refusal the client could take for the server's choice.
TEST_F(DispatchTest, AMethodWithoutAHandlerIsAnInternalErrorNamingIt) {
  // Left uninitialized on purpose of the path taken: the handler table is called directly, while
  // handle_request would refuse this connection before reaching any handler.
  auto app = connection(false);
  v1::Request request;
  request.id = 7;
  request.set_turn_interrupt_request().thread_id = "t1";
  v1::Response out;
  auto reply =
      dovek_async::spawn(rt.executor(), dovek_app_server::api::workspace_requests::handle(app, request, out)).wait();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, v1::ErrorCode::Internal);
  // The 9 is the number of the interrupt method set above, and the only thing in the message that
  // tells which method had no handler.
  EXPECT_EQ(reply.error().message, "Internal error: the server has no handler for request method 9");
}

// The agent catalog goes only to a connection with an account; with no other maker's agent
// installed it lists its own alone, with or without native models asked for.
TEST_F(DispatchTest, AgentCatalogListsTheBuiltInAgentToASignedInConnection) {
  auto app = connection(false);
  ASSERT_FALSE(initialize(app).error());
  for (bool models : {false, true}) {
    v1::Request r;
    r.id = 9;
    r.set_agent_catalog_request().include_native_models = models;
    auto reply = handle(app, std::move(r));
    ASSERT_TRUE(reply.agent_catalog_response()) << (reply.error() ? reply.error()->message : "");
    const auto& agents = reply.agent_catalog_response()->agents;
    ASSERT_EQ(agents.size(), 1u);
    const auto& own = agents[0];
    EXPECT_EQ(own.backend, v1::Backend::Velmora);
    EXPECT_EQ(own.name, "Velmora");
    EXPECT_EQ(own.availability, v1::AgentAvailability::Available);
    EXPECT_EQ(own.detail, "Built into this host; use the host model catalog to select a provider and model");
    EXPECT_FALSE(own.supported_version || own.authenticated || own.default_model);
    // The comparison covers the order as well as the contents: 12 stands before 7, so a sorted
    // list would fail.
    EXPECT_EQ(own.capabilities, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 12, 7, 8, 13, 14, 9, 11, 10}));
    EXPECT_EQ(own.execution_policy, "Velmora workspace trust and native tool consent");
    EXPECT_FALSE(own.accepts_model_id);
    EXPECT_TRUE(own.models.empty() && own.model_options.empty());
    EXPECT_EQ(own.permission_modes,
              (std::vector<v1::PermissionMode>{v1::PermissionMode::Ask, v1::PermissionMode::Auto}));
  }
  // The connection is local, so the sign-in step for remote hosts does not stop it. The refusal
  // comes from the catalog request itself, with Internal instead of the Forbidden a remote
  // connection would get.
  credentials->account.reset();
  v1::Request r;
  r.id = 10;
  r.set_agent_catalog_request();
  auto refused = handle(app, std::move(r));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::Internal);
  EXPECT_FALSE(refused.error()->message.empty());
}

using dovek_harness::catalog::DESCRIPTORS;

TEST(AgentCatalogTest, AnInstalledNativeAgentIsOfferedWithItsOwnModesAndAnyModelId) {
  const std::vector<v1::PermissionMode> all = {v1::PermissionMode::Ask, v1::PermissionMode::Auto,
                                               v1::PermissionMode::FullAccess};
  const struct {
    // Position in DESCRIPTORS, so reordering that table means changing these numbers and the ones
    // expected of installed_agents below.
    size_t index;
    v1::Backend backend;
    const char* name;
    std::vector<v1::PermissionMode> modes;
  } cases[] = {
      {0, v1::Backend::Codex, "Codex", all},
      {1, v1::Backend::Pi, "Pi", {v1::PermissionMode::FullAccess}},
      {2, v1::Backend::ClaudeCode, "Claude Code", all},
  };
  for (const auto& c : cases) {
    // describe() is given the descriptor alone, and looking for the executable is left to
    // installed_agents(), so this test does not depend on what the machine has installed.
    const auto d = dovek_app_server::api::agent_catalog::describe(DESCRIPTORS[c.index]);
    EXPECT_EQ(d.backend, c.backend) << c.name;
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(static_cast<int>(d.availability), 2) << c.name;
    EXPECT_EQ(d.detail, "Executable found; native protocol and login readiness are checked when connecting");
    EXPECT_EQ(d.capabilities, (std::vector<int32_t>{4, 15, 1, 2, 9, 6, 12, 8, 13, 14})) << c.name;
    EXPECT_EQ(d.execution_policy, DESCRIPTORS[c.index].description);
    EXPECT_TRUE(d.accepts_model_id) << c.name;
    EXPECT_EQ(d.permission_modes, c.modes) << c.name;
    EXPECT_FALSE(d.authenticated || d.supported_version || d.default_model) << c.name;
    EXPECT_TRUE(d.models.empty() && d.model_options.empty()) << c.name;
  }
}

TEST(AgentCatalogTest, InstalledAgentsKeepTheCatalogsOrder) {
  using dovek_app_server::api::agent_catalog::installed_agents;
  // Without PATH there is nowhere to search, and the result is an empty list, not an error.
  EXPECT_TRUE(installed_agents(dovek_env::Environment({}, std::nullopt)).empty()) << "PATH unset";
  dovek_testing::TempDir dir;
  for (const char* name : {"claude", "pi"}) {
    dovek_testing::write_file(dir.path() / name, "#!/bin/sh\n");
    // A newly written file normally has no execute bit, and these have to pass for commands found
    // through PATH.
    std::filesystem::permissions(dir.path() / name, std::filesystem::perms::owner_all);
  }
  const dovek_env::Environment env({{"PATH", dir.path().string()}}, std::nullopt);
  // The files were created in the opposite order, so the ascending indices come from the catalog.
  // Index 0 is absent because no file was made for it.
  EXPECT_EQ(installed_agents(env), (std::vector<size_t>{1, 2}));
}

}  // namespace

}  // namespace dovek_app_server::api
