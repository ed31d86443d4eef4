// A loaded session's settings, permissions and tools on a real `velmora app-server`: changes
// saved where they belong and shown to the next viewer, and the tools of a real stdio MCP server
// published, then reloaded.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dovek-app-server/threads_testing.h"
#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "dovek-cli/cmd/chat_stream_testing.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "session-store/overlay.h"
#include "testing/fake_gateway.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using daemon_testing::FrameDaemon;
using daemon_testing::FrameServer;

// Drives real servers with hand-built protocol requests and checks replies, notifications and the
// files left on disk. Test data goes into a temporary home before a server starts on it; the
// client then initializes, resumes or starts a session, and uses the thread_id from that reply in
// its later requests. The home is the state that servers share: where a test starts a second
// server on it, what that server shows must have been saved by the first. The tests with a fake
// gateway also script the model's answers, so a whole turn, its tool call included, runs without a
// real model.
v1::Request resume_request(uint64_t id, std::string session_id) {
  v1::Request r;
  r.id = id;
  r.set_thread_resume_request().session_id = std::move(session_id);
  return r;
}

// Leaves the settings themselves unset, and the caller fills in those to change through the
// mutable accessor. Sent as it is, the request changes nothing and is answered with the current
// settings, which RefusedChangesKeepTheSettings uses as a read.
v1::Request update_request(uint64_t id, const std::string& thread_id) {
  v1::Request r;
  r.id = id;
  r.set_thread_settings_update_request().thread_id = thread_id;
  return r;
}

// Empty both when no reply came and when the reply is not an error, so an empty text in a failure
// message does not mean that the call succeeded.
std::string error_text(const std::optional<v1::Response>& r) {
  return r && r->error() ? r->error()->message : std::string();
}

// A new thread of `server` in the home: its info; none, the failure reported, when refused.
std::optional<v1::ThreadInfo> start_thread(FrameServer& server, const dovek_testing::TempHome& home) {
  v1::Request start;
  // The start takes request id 2, so the tests that use this helper number their own requests from
  // 3.
  start.id = 2;
  start.set_thread_start_request().cwd = home.home().string();
  auto started = server.call(start);
  if (!started || !started->thread_info()) {
    // ADD_FAILURE records the failure and goes on, which a function returning a value needs: the
    // ASSERT macros return without a value and do not compile here. The caller must still check
    // the result before using it.
    ADD_FAILURE() << error_text(started) << server.log();
    return std::nullopt;
  }
  return *started->thread_info();
}

// Matches a change of whichever thread, so a test that cares which one it was compares the
// thread_id itself.
bool settings_changed(const v1::Notification& n) { return n.thread_settings_changed() != nullptr; }

// The overlay beside the transcript, as stored; empty when there is none.
std::string overlay_text(const std::filesystem::path& transcript) {
  return dovek_testing::read_file(dovek_session_store::overlay::overlay_path(transcript));
}

// One client sets Ask mode, then Plan mode and another model: Ask is saved in the session's
// overlay, the model switch in its transcript, each change reaches the subscribers, and a
// second client resuming the loaded session is shown all of it; a new server loading the session
// again restores Ask from the overlay.
TEST(AppServerSettingsTest, ChangesAreSavedAndShownToTheNextViewer) {
  dovek_testing::TempHome home;
  dovek_app_server::server_testing::write_local_config(home.state_root());
  const std::string saved = "0a1b2c3d-0000-4000-8000-000000000011";
  const auto transcript = dovek_app_server::server_testing::write_transcript(home.state_root(), saved, home.home(), 6);
  {
    // The daemon lives only in this block. It has gone before the fresh server below starts on the
    // same home, so what that server restores can come only from the files.
    FrameDaemon daemon(home);
    FrameServer first = daemon.connect();
    ASSERT_TRUE(first.initialize());
    auto resumed = first.call(resume_request(2, saved));
    ASSERT_TRUE(resumed && resumed->thread_info()) << error_text(resumed) << daemon.log();
    // Refers into `resumed`, which therefore must not be reassigned while `info` is in use; the
    // later replies go into variables of their own.
    const auto& info = *resumed->thread_info();
    ASSERT_TRUE(info.settings);
    EXPECT_EQ(info.settings->permission_mode, v1::PermissionMode::Auto);  // nothing saved: Auto
    EXPECT_EQ(info.settings->permission_modes,
              (std::vector<v1::PermissionMode>{v1::PermissionMode::Ask, v1::PermissionMode::Auto}));
    EXPECT_EQ(info.settings->model, "llama3");
    // The later revisions are compared with this one, not with fixed numbers. Were it 5, Ask would
    // give 6, the repeated Ask 6 again, and Plan with the new model 7.
    const uint64_t loaded_revision = info.settings->revision;

    auto ask = update_request(3, info.thread_id);
    ask.thread_settings_update_request()->permission_mode = v1::PermissionMode{1};
    auto asked = first.call(ask);
    ASSERT_TRUE(asked && asked->thread_settings()) << error_text(asked);
    EXPECT_EQ(asked->thread_settings()->permission_mode, v1::PermissionMode::Ask);
    EXPECT_EQ(asked->thread_settings()->revision, loaded_revision + 1);
    // The overlay is read as soon as the reply is there, without waiting, so the server has to
    // save the mode before it answers.
    auto overlay = dovek_formats::json::parse(overlay_text(transcript));
    ASSERT_TRUE(overlay) << overlay_text(transcript);
    ASSERT_NE(overlay->find("ask_before_changes"), nullptr);
    EXPECT_TRUE(overlay->find("ask_before_changes")->as_bool());

    // The same mode again changes nothing: no new revision.
    auto again = first.call(ask);
    ASSERT_TRUE(again && again->thread_settings());
    EXPECT_EQ(again->thread_settings()->revision, loaded_revision + 1);

    auto plan = update_request(4, info.thread_id);
    plan.thread_settings_update_request()->mode = v1::SessionMode{2};
    // Session mode and model travel in one request and advance the revision by one step together.
    // The permission mode could not join them: a request that mixes it with a model is refused, as
    // the rows of RefusedChangesKeepTheSettings show.
    plan.thread_settings_update_request()->model = "llama3.1";
    auto planned = first.call(plan);
    ASSERT_TRUE(planned && planned->thread_settings()) << error_text(planned);
    EXPECT_EQ(planned->thread_settings()->mode, v1::SessionMode::Plan);
    EXPECT_EQ(planned->thread_settings()->model, "llama3.1");
    EXPECT_EQ(planned->thread_settings()->permission_mode, v1::PermissionMode::Ask);
    EXPECT_EQ(planned->thread_settings()->revision, loaded_revision + 2);
    EXPECT_NE(dovek_testing::read_file(transcript).find("llama3.1"), std::string::npos);

    // The notifications are read only after the three calls, so the test relies on the client
    // keeping those that arrive while it waits for a reply.
    auto changed_to_ask = first.notification(settings_changed);
    ASSERT_TRUE(changed_to_ask);
    EXPECT_EQ(changed_to_ask->thread_settings_changed()->thread_id, info.thread_id);
    EXPECT_EQ(changed_to_ask->thread_settings_changed()->settings->revision, loaded_revision + 1);
    // The next change must already be the one to Plan. Had the repeated Ask been announced too, a
    // notification with loaded_revision + 1 would stand here and the comparison below would fail.
    auto changed_to_plan = first.notification(settings_changed);
    ASSERT_TRUE(changed_to_plan);
    EXPECT_EQ(changed_to_plan->thread_settings_changed()->settings->revision, loaded_revision + 2);

    FrameServer second = daemon.connect();
    ASSERT_TRUE(second.initialize());
    // Request id 2 was used by the first client as well; ids belong to a connection. The equal
    // thread_id below shows that the second client joined the loaded thread instead of getting
    // another one for the same session.
    auto viewed = second.call(resume_request(2, saved));
    ASSERT_TRUE(viewed && viewed->thread_info()) << error_text(viewed);
    EXPECT_EQ(viewed->thread_info()->thread_id, info.thread_id);
    ASSERT_TRUE(viewed->thread_info()->settings);
    const auto& shown = *viewed->thread_info()->settings;
    EXPECT_EQ(shown.permission_mode, v1::PermissionMode::Ask);
    EXPECT_EQ(shown.mode, v1::SessionMode::Plan);
    EXPECT_EQ(shown.model, "llama3.1");
    // Still two steps past the loaded revision: a second viewer joining is not a change of the
    // settings.
    EXPECT_EQ(shown.revision, loaded_revision + 2);
  }
  // The permission mode comes back from the overlay and the model from the transcript. The session
  // mode is not compared after this reload, so the test does not settle whether Plan outlives the
  // daemon.
  FrameServer fresh(home);
  ASSERT_TRUE(fresh.initialize());
  auto reloaded = fresh.call(resume_request(2, saved));
  ASSERT_TRUE(reloaded && reloaded->thread_info()) << error_text(reloaded) << fresh.log();
  ASSERT_TRUE(reloaded->thread_info()->settings);
  EXPECT_EQ(reloaded->thread_info()->settings->permission_mode, v1::PermissionMode::Ask);
  EXPECT_EQ(reloaded->thread_info()->settings->model, "llama3.1");

  // Back to Auto: the key leaves the overlay.
  auto automatic = update_request(3, reloaded->thread_info()->thread_id);
  automatic.thread_settings_update_request()->permission_mode = v1::PermissionMode{2};
  auto back = fresh.call(automatic);
  ASSERT_TRUE(back && back->thread_settings()) << error_text(back);
  EXPECT_EQ(back->thread_settings()->permission_mode, v1::PermissionMode::Auto);
  // Auto is stored as the absence of the key, matching the first load above, where nothing saved
  // meant Auto. The check also holds if the overlay file itself has gone, since its text is then
  // empty.
  EXPECT_EQ(overlay_text(transcript).find("ask_before_changes"), std::string::npos) << overlay_text(transcript);
}

// A start that names Ask mode saves it before the reply: a new server loading the session again
// finds it.
TEST(AppServerSettingsTest, AStartSavesItsPermissionMode) {
  dovek_testing::TempHome home;
  dovek_app_server::server_testing::write_local_config(home.state_root());
  std::optional<v1::ThreadInfo> info;
  {
    FrameServer server(home);
    ASSERT_TRUE(server.initialize());
    v1::Request start;
    start.id = 2;
    auto& body = start.set_thread_start_request();
    body.cwd = home.home().string();
    body.permission_mode = v1::PermissionMode{1};
    auto started = server.call(start);
    ASSERT_TRUE(started && started->thread_info()) << error_text(started) << server.log();
    // A copy, because the reply ends with the block while the session's id is needed for the
    // second server.
    info = *started->thread_info();
  }
  ASSERT_TRUE(info->settings);
  EXPECT_EQ(info->settings->permission_mode, v1::PermissionMode::Ask);
  FrameServer again(home);
  ASSERT_TRUE(again.initialize());
  // The second server is asked by session_id, the name the session is saved under, not by the
  // thread_id the first server gave. No turn ran in between, so the start alone must have left a
  // session that can be loaded.
  auto resumed = again.call(resume_request(2, info->session_id));
  ASSERT_TRUE(resumed && resumed->thread_info()) << error_text(resumed) << again.log();
  EXPECT_EQ(resumed->thread_info()->settings->permission_mode, v1::PermissionMode::Ask);
}

// Refusals leave the session as it was; each row is answered with its code and text.
TEST(AppServerSettingsTest, RefusedChangesKeepTheSettings) {
  dovek_testing::TempHome home;
  dovek_app_server::server_testing::write_local_config(home.state_root());
  const std::string saved = "0a1b2c3d-0000-4000-8000-000000000012";
  dovek_app_server::server_testing::write_transcript(home.state_root(), saved, home.home(), 4);
  FrameServer server(home);
  ASSERT_TRUE(server.initialize());
  auto resumed = server.call(resume_request(2, saved));
  ASSERT_TRUE(resumed && resumed->thread_info()) << error_text(resumed) << server.log();
  const std::string thread = resumed->thread_info()->thread_id;
  // The baseline for the end of the test: if one of the refused requests took effect even in part,
  // the revision or the model read there could differ.
  const uint64_t revision = resumed->thread_info()->settings->revision;
  struct Row {
    const char* name;
    v1::ThreadSettingsUpdateRequest request;
    v1::ErrorCode code;
    const char* text;
  };
  // Sets the valid thread first and runs `fill` after it, so that a row can replace the thread_id
  // as well; the row "another thread" depends on that order.
  auto with = [&](auto fill) {
    v1::ThreadSettingsUpdateRequest r;
    r.thread_id = thread;
    fill(r);
    return r;
  };
  // The values are refused for different reasons. Permission 3, effort 8, speed 0 and session mode
  // 3 are not accepted as values at all; speed 2 is a known one, refused because this session's
  // model is not a Velmora model; and Ask, valid alone, is refused for coming with a model.
  const Row rows[] = {
      {"another thread", with([](auto& r) { r.thread_id = "other", r.permission_mode = v1::PermissionMode{1}; }),
       v1::ErrorCode::InvalidParams, "unknown thread_id"},
      {"permission with a model", with([](auto& r) { r.permission_mode = v1::PermissionMode{1}, r.model = "x"; }),
       v1::ErrorCode::InvalidParams, "Change permissions separately from other settings"},
      {"unknown permission", with([](auto& r) { r.permission_mode = v1::PermissionMode{3}; }),
       v1::ErrorCode::InvalidParams, "Unsupported Velmora permission mode"},
      {"blank model", with([](auto& r) { r.model = "   "; }), v1::ErrorCode::InvalidParams, "invalid model"},
      {"long model", with([](auto& r) { r.model = std::string(257, 'm'); }), v1::ErrorCode::InvalidParams,
       "invalid model"},
      {"effort 8", with([](auto& r) { r.effort = v1::EffortSetting{.effort = v1::Effort{8}}; }),
       v1::ErrorCode::InvalidParams, "unknown reasoning effort"},
      {"speed 0", with([](auto& r) { r.speed = v1::Speed{0}; }), v1::ErrorCode::InvalidParams,
       "serving mode must be standard, fast, or ultra_fast"},
      {"mode 3", with([](auto& r) { r.mode = v1::SessionMode{3}; }), v1::ErrorCode::InvalidParams,
       "unknown session mode"},
      {"fast off the gateway", with([](auto& r) { r.speed = v1::Speed{2}; }), v1::ErrorCode::InvalidParams,
       "Fast mode is only available for Velmora models"},
  };
  // The nine rows take the ids 10 to 18 and the empty update after them 19, clear of the 2 used
  // for the resume.
  uint64_t id = 10;
  for (const Row& row : rows) {
    v1::Request r;
    r.id = id++;
    r.set_thread_settings_update_request() = row.request;
    auto reply = server.call(std::move(r));
    ASSERT_TRUE(reply && reply->error()) << row.name;
    EXPECT_EQ(reply->error()->code, row.code) << row.name;
    EXPECT_EQ(reply->error()->message, row.text) << row.name;
  }
  // An update with no setting in it succeeds and returns the current state, so one call checks
  // that all the refusals above left the revision and the model alone.
  auto nothing = update_request(id++, thread);
  auto same = server.call(nothing);
  ASSERT_TRUE(same && same->thread_settings()) << error_text(same);
  EXPECT_EQ(same->thread_settings()->revision, revision);
  EXPECT_EQ(same->thread_settings()->model, "llama3");
}

// Finds the folder of the installed MCP servers. VELMORA_MCP_PEERS is taken as it stands, while
// VELMORA_BUILD_DIR gets "mcp-peers" appended: /tmp/b gives /tmp/b/mcp-peers. Without either it is
// the build folder of the source tree. Whether the folder exists is left to the tests, which skip
// when a server is not there.
std::filesystem::path peers_dir() {
  auto env = dovek_env::Environment::capture();
  if (auto d = env.get("VELMORA_MCP_PEERS")) return std::filesystem::path(*d);
  if (auto b = env.get("VELMORA_BUILD_DIR")) return std::filesystem::path(*b) / "mcp-peers";
  return dovek_testing::source_dir() / "build" / "mcp-peers";
}

void write_mcp_config(const dovek_testing::TempHome& home, const std::string& servers) {
  // Opening the stream empties the file, so `servers` must hold all the server tables wanted, not
  // just a new one. The stream is a temporary, closed at the end of the statement, so the text is
  // written out before a server or a reload reads it.
  std::ofstream(home.state_root() / "config.toml") << dovek_app_server::server_testing::kLocalConfigToml << servers;
}

// The result points into `tools` and is valid no longer than it. Null means either that the tool
// set has no server list or that no server in it has this name.
const v1::McpServer* server_named(const v1::ThreadTools& tools, const std::string& name) {
  if (!tools.servers()) return nullptr;
  for (const auto& s : tools.servers()->servers)
    if (s.name == name) return &s;
  return nullptr;
}

// Compares the server's own tool name, such as "echo"; the model calls the same tool by a longer
// name that includes the server's, mcp__everything__echo.
bool has_tool(const v1::McpServer& server, const std::string& name) {
  for (const auto& t : server.tools)
    if (t.name == name) return true;
  return false;
}

// A session's real stdio MCP server: its tools are published to the viewer once discovery has
// settled, a tools read without a change keeps the revision, and a reload after config.toml
// gained a second server installs a new tool set with both.
TEST(AppServerMcpPeersTest, ToolsArePublishedAndReloaded) {
  const auto peers = peers_dir() / "node_modules/@modelcontextprotocol";
  const auto everything = peers / "server-everything/dist/index.js";
  const auto files = peers / "server-filesystem/dist/index.js";
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(everything) || !std::filesystem::exists(files))
    GTEST_SKIP() << "run scripts/mcp-peers to install " << peers.native();

  dovek_testing::TempHome home;
  const std::string first_server = "[mcp.servers.everything]\ncommand = \"node\"\nargs = [\"" + everything.string() +
                                   "\", \"stdio\"]\nstartup_timeout_sec = 60\n";
  write_mcp_config(home, first_server);
  FrameServer server(home);
  ASSERT_TRUE(server.initialize());
  auto started = start_thread(server, home);
  ASSERT_TRUE(started);
  const std::string thread = started->thread_id;

  // A tools change without a server list does not match, so the wait lasts until the published
  // tool set includes the MCP servers.
  auto published = server.notification([](const v1::Notification& n) {
    const auto* changed = n.thread_tools_changed();
    return changed && changed->tools && changed->tools->servers();
  });
  ASSERT_TRUE(published) << server.log();
  const auto& tools = *published->thread_tools_changed()->tools;
  EXPECT_EQ(published->thread_tools_changed()->thread_id, thread);
  const auto* found = server_named(tools, "everything");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, v1::McpServerStatus::Connected);
  ASSERT_TRUE(found->stdio());
  EXPECT_EQ(found->stdio()->program, "node");
  // The two arguments are the script's path and "stdio" from the config above.
  EXPECT_EQ(found->stdio()->arg_count, 2u);
  EXPECT_TRUE(has_tool(*found, "echo"));
  EXPECT_EQ(found->tool_count, found->tools.size());
  EXPECT_GT(tools.tool_count, found->tool_count);  // the native tools besides

  v1::Request read;
  read.id = 3;
  read.set_thread_tools_read_request().thread_id = thread;
  auto same = server.call(read);
  ASSERT_TRUE(same && same->thread_tools()) << error_text(same);
  EXPECT_EQ(same->thread_tools()->revision, tools.revision);

  // The folder is the second server's argument, the one it may give access to, so it is made
  // before the reload starts that server.
  std::filesystem::create_directories(home.home() / "shared");
  // The first server's table is written again because the file is replaced as a whole. With the
  // second table alone, the reload would no longer find "everything" in the config.
  write_mcp_config(home, first_server + "[mcp.servers.files]\ncommand = \"node\"\nargs = [\"" + files.string() +
                             "\", \"" + (home.home() / "shared").string() + "\"]\nstartup_timeout_sec = 60\n");
  v1::Request reload;
  reload.id = 4;
  reload.set_thread_mcp_reload_request().thread_id = thread;
  auto reloaded = server.call(reload);
  // The reply to the reload carries the new tool set, with the added server already connected, so
  // the test waits for no notification here.
  ASSERT_TRUE(reloaded && reloaded->thread_tools()) << error_text(reloaded) << server.log();
  const auto& after = *reloaded->thread_tools();
  EXPECT_GT(after.revision, tools.revision);
  ASSERT_NE(server_named(after, "everything"), nullptr);
  const auto* added = server_named(after, "files");
  ASSERT_NE(added, nullptr) << server.log();
  EXPECT_EQ(added->status, v1::McpServerStatus::Connected);
  // Either name is accepted, so the test does not depend on which of them the installed server
  // offers.
  EXPECT_TRUE(has_tool(*added, "read_text_file") || has_tool(*added, "read_file"));
  EXPECT_GT(after.tool_count, tools.tool_count);

  v1::Request foreign;
  foreign.id = 5;
  foreign.set_thread_mcp_reload_request().thread_id = "other";
  auto refused = server.call(foreign);
  ASSERT_TRUE(refused && refused->error());
  EXPECT_EQ(refused->error()->message, "unknown thread_id");
}

using chat_stream::answer;
using chat_stream::calls_tool;
using dovek_formats::json::Object;

// The home's config: the fake gateway serves the session's model as a local provider; `more`
// follows.
void write_gateway_config(const dovek_testing::TempHome& home, const dovek_testing::FakeGateway& gateway,
                          const std::string& more = "") {
  // An ofstream does not create missing folders and would fail without a word, leaving the server
  // with no config.
  std::filesystem::create_directories(home.state_root());
  // `more` lands after the [model_context_windows] table, so it has to open with a table header of
  // its own; bare keys would become entries of that table. The gateway must already exist, since
  // its address is written into the file.
  std::ofstream(home.state_root() / "config.toml")
      << "default_model_provider = \"local\"\ndefault_model = \"llama3\"\n[model_providers.local]\n"
      << "kind = \"ollama\"\nbase_url = \"" << gateway.base_url() << "\"\n"
      << "[model_context_windows]\n\"local/llama3\" = 32000\n"
      << more;
}

// The end of the turn under way, which completed; none, the failure reported, when it failed.
std::optional<v1::Notification> completed_turn(FrameServer& server) {
  // Waits for either outcome, so that a failed turn is reported with its error at once and not as
  // a missing notification. An interrupted turn also ends as completed, with its `cancelled` flag
  // set, and passes through here.
  auto ended = server.notification([](const v1::Notification& n) { return n.turn_completed() || n.turn_failed(); });
  if (!ended || !ended->turn_completed()) {
    ADD_FAILURE() << (ended && ended->turn_failed() ? ended->turn_failed()->error : "") << server.log();
    return std::nullopt;
  }
  return ended;
}

// A session in Ask mode: its turn calls the MCP server's tool through the session's tool set,
// which first asks the viewer; once approved, the tool's answer goes back to the model.
TEST(AppServerMcpPeersTest, AnAskingTurnCallsTheServersTool) {
  const auto everything = peers_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(everything)) GTEST_SKIP() << "run scripts/mcp-peers to install " << everything.native();

  dovek_testing::FakeGateway gateway;
  // The request for a title has an answer of its own, which leaves the two queued replies to the
  // turn: first the tool call, then the closing "done".
  gateway.answer_aside("Generate a session title", answer(R"({"title":"T"})"));
  gateway.push_chat(calls_tool("call-1", "tool_call",
                               Object{{"name", "mcp__everything__echo"}, {"arguments", Object{{"message", "hi"}}}}));
  gateway.push_chat(answer("done"));

  dovek_testing::TempHome home;
  write_gateway_config(home, gateway,
                       "[mcp.servers.everything]\ncommand = \"node\"\nargs = [\"" + everything.string() +
                           "\", \"stdio\"]\nstartup_timeout_sec = 60\n");
  FrameServer server(home);
  // Ask mode puts changes to the clients that answer tool approvals.
  auto initialized = server.initialize_for_agents();
  ASSERT_TRUE(initialized && initialized->initialize_response()) << error_text(initialized);
  auto started = start_thread(server, home);
  ASSERT_TRUE(started);
  const std::string thread = started->thread_id;
  auto ask = update_request(3, thread);
  // Set before the turn begins, since the turn must already be in Ask mode when the model's tool
  // call arrives.
  ask.thread_settings_update_request()->permission_mode = v1::PermissionMode{1};
  auto asked = server.call(ask);
  ASSERT_TRUE(asked && asked->thread_settings()) << error_text(asked);

  auto begun = server.start_turn(4, thread, "9b8a7f6e-5d4c-4b3a-8f1e-0d9c8b7a6f5e", "echo hi");
  ASSERT_TRUE(begun && begun->turn_start_response()) << error_text(begun) << server.log();
  // The approval must be awaited before it can be answered: its approval_id comes only with this
  // notification.
  auto approval = server.notification([](const v1::Notification& n) { return n.approval_requested() != nullptr; });
  ASSERT_TRUE(approval) << server.log();
  ASSERT_TRUE(approval->approval_requested()->request);
  // From here on this variable hides the function `answer` that built the gateway's replies, so
  // replies have to be queued above it.
  v1::Request answer;
  answer.id = 5;
  auto& a = answer.set_approval_respond_request();
  a.approval_id = approval->approval_requested()->approval_id;
  a.decision = v1::ApprovalDecision{1};
  auto answered = server.call(answer);
  ASSERT_TRUE(answered && answered->accepted()) << error_text(answered);
  EXPECT_TRUE(answered->accepted()->accepted);
  ASSERT_TRUE(completed_turn(server));
  const auto chats = gateway.requests_to("/v1/chat/completions");
  // The turn needs two requests to the model, one with the prompt and one with the tool's result.
  // They are counted after the turn has completed, and the fatal check comes before the indexing
  // below.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_NE(chats[0].body.find("tool_search"), std::string::npos);  // the session's MCP catalog
  // The prompt reads "echo hi" and the call's argument is "hi", so "Echo: hi", with its capital
  // and colon, can only come from the tool's answer.
  EXPECT_NE(chats[1].body.find("Echo: hi"), std::string::npos) << chats[1].body;
}

// The session's tools hear the turn's interrupt: a command the model started, waited for far
// longer than the test reads, ends with the turn once the client interrupts it.
TEST(AppServerToolsTest, AnInterruptReachesARunningTool) {
  dovek_testing::FakeGateway gateway;
  gateway.answer_aside("Generate a session title", answer(R"({"title":"T"})"));
  // The command sleeps 300 seconds and the call waits as long for it, 300000 ms. Without the
  // interrupt the turn would stay in this tool for five minutes.
  gateway.push_chat(calls_tool("call-1", "shell", Object{{"command", "sleep 300"}, {"yield_time_ms", 300000}}));
  gateway.push_chat(answer("stopped"));
  dovek_testing::TempHome home;
  write_gateway_config(home, gateway);
  FrameServer server(home);
  // Unlike the Ask mode test above, this one leaves the permission mode alone and answers no
  // approval, so the command has to start without one.
  ASSERT_TRUE(server.initialize());
  auto started = start_thread(server, home);
  ASSERT_TRUE(started);
  const std::string thread = started->thread_id;
  auto begun = server.start_turn(3, thread, "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "wait");
  ASSERT_TRUE(begun && begun->turn_start_response()) << error_text(begun) << server.log();
  // The interrupt is sent only once the tool call has started. Sent earlier, it could end the turn
  // before there was a tool to reach, and the test would show nothing about tools.
  auto running = server.notification([](const v1::Notification& n) {
    const auto* e = n.turn_event_notification();
    return e && e->event && e->event->tool_call_start();
  });
  ASSERT_TRUE(running) << server.log();
  v1::Request interrupt;
  interrupt.id = 4;
  interrupt.set_turn_interrupt_request().thread_id = thread;
  auto interrupted = server.call(interrupt);
  ASSERT_TRUE(interrupted && interrupted->accepted()) << error_text(interrupted);
  // This confirms only that the interrupt was taken; the end of the turn comes separately, as a
  // notification.
  EXPECT_TRUE(interrupted->accepted()->accepted);
  auto ended = completed_turn(server);
  ASSERT_TRUE(ended);
  // A turn that ran to its normal end is reported as completed too, so this flag is what shows
  // that the interrupt ended it.
  EXPECT_TRUE(ended->turn_completed()->cancelled);
}

}  // namespace
}  // namespace velmora::cmd::app_server
