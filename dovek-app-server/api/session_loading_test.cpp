/*
 * Drives real session loads against a temporary state root and checks what the loaded session
 * holds, how a load fails, and how a later MCP reload behaves. The fixture builds a server,
 * performs its initialize handshake and runs each load to completion on its own runtime, so the
 * tests read as plain blocking code. A load returns while MCP discovery may still be running in
 * the background, so tests that depend on its outcome first wait for a reload to settle, and those
 * that look at the warm-up also wait for the reload lock. One test needs no server and exercises
 * the text-joining helpers directly.
 */
#include "dovek-app-server/api/session_loading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/api/threads_testing.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/session_parts.h"
#include "dovek-app-server/live/tools.h"
#include "dovek-app-server/tooling/tool_set.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/session.h"
#include "testing/temp_home.h"

namespace dovek_app_server::api::session_loading {
namespace {

namespace v1 = dovek_protocol::v1;
using dovek_core::session::ChatSession;

// Both helpers join text by the same rule: no block leaves the target as it was, an empty target
// takes the block alone, and existing text is kept in front with a blank line between. With
// "extra" already there the result is "extra", two line feeds, then the block.
TEST(SessionLoadingBlocksTest, ProjectContextJoinsTheExtraText) {
  auto chat = ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
  apply_project(chat, std::nullopt);
  EXPECT_FALSE(chat.system_supplement);  // in no project: unchanged
  const ProjectSnapshot project{.block = "<project_context>p</project_context>", .instruction_roots = {}};
  apply_project(chat, project);
  EXPECT_EQ(chat.system_supplement, project.block);  // no leading line feeds
  chat.system_supplement = "extra";
  apply_project(chat, project);
  EXPECT_EQ(chat.system_supplement, "extra\n\n" + project.block);

  // Cleared first so that the two checks below start from an unset value whatever creating the
  // chat put there.
  chat.context_blocks.reset();
  apply_skills_block(chat, std::nullopt);
  EXPECT_FALSE(chat.context_blocks);
  apply_skills_block(chat, "skills");
  EXPECT_EQ(chat.context_blocks, "skills");
  chat.context_blocks = "instructions";
  apply_skills_block(chat, "skills");
  EXPECT_EQ(chat.context_blocks, "instructions\n\nskills");
}

// Returns once the discovery task has let go of the session's MCP reload lock.
dovek_async::Async<void> discovery_done(std::shared_ptr<live::LiveSession> session) {
  // Taking the lock is the wait: it is granted once the current holder releases it, and is given
  // back when the coroutine ends. The session is passed by value, so the coroutine's own reference
  // keeps the lock alive meanwhile.
  auto locking = session->mcp_reload_lock().lock();
  auto held = co_await std::move(locking);
}

// Holds what a load needs: a runtime, a temporary folder that serves as working folder and
// contains the state root, a hub and a test client. The tests block their own thread on tasks that
// run on the runtime.
class SessionLoadingTest : public ::testing::Test {
 protected:
  // The configuration has to be on disk as well as in memory, because a reload reads the file
  // again while the server is handed its configuration as an object.
  SessionLoadingTest() { dovek_app_server::testing::write_local_config(root()); }
  std::filesystem::path root() const { return dir.path() / "state"; }
  dovek_config::paths::Paths paths() const { return dovek_config::paths::Paths::from_root(root()).value(); }

  // Returns a server that has already answered its initialize request. The interactive flag
  // travels in that request rather than in the constructor arguments, so a server without the
  // handshake would not have been told which kind of client it serves.
  std::shared_ptr<AppServer> app(bool interactive) {
    auto credentials = std::make_shared<identity::test_support::FakeCredentials>();
    credentials->account = "acct";
    auto made = AppServer::from_origin(
        {.paths = paths(),
         .config = std::make_shared<const dovek_config::Config>(dovek_app_server::testing::local_config()),
         .credentials = credentials,
         .outbound = client.outbound(),
         .origin =
             {.name = server::ServerName::from("Test"), .hub = hub, .memory = nullptr, .remote = false, .host_kind = 0},
         .installation = {.installation_id = "i", .created_at = {}},
         .blocking = rt.blocking_executor()});
    v1::Request init;
    init.id = 1;
    init.set_initialize_request().interactive = interactive;
    EXPECT_TRUE(dovek_async::spawn(rt.executor(), handle_request(made, std::move(init))).wait().initialize_response());
    return made;
  }
  // Created with saved persistence, which is what gives the chat a session id of its own, distinct
  // from the thread id assigned at loading.
  ChatSession fresh_chat() {
    return dovek_runtime::session::fresh_session(paths(), dovek_app_server::testing::local_config(), "", "local:me",
                                                 dir.path().string(), std::nullopt,
                                                 dovek_runtime::session::SessionPersistence::Saved)
        .value();
  }
  // Blocks until the load itself has finished; the discovery it started may outlive this call.
  [[nodiscard]] std::expected<std::shared_ptr<live::LiveSession>, v1::Error> load(SessionLoad request) {
    return dovek_async::spawn(rt.executor(), load_session(std::move(request))).wait();
  }

  // Declared first because the client takes its executor on construction; members are destroyed in
  // reverse order, so the runtime also goes last.
  dovek_async::Runtime rt{2, 2};
  dovek_testing::TempDir dir;
  // An hour is far longer than a test runs, so idle unloading does not interfere with the sessions
  // under test.
  std::shared_ptr<hub::SessionHub> hub = hub::SessionHub::with_idle_timeout(std::chrono::hours(1));
  dovek_app_server::testing::TestClient client{rt.executor()};
};

// A saved session of an interactive client: a new thread id beside its own session id, its
// project block and the skills block with the built-in skills, its shell processes and tool set,
// the permission modes of a saved session, and its MCP state settled after loading.
TEST_F(SessionLoadingTest, ASavedSessionGetsItsParts) {
  auto server = app(/*interactive=*/true);
  // Atomic because the warm-up sets it from a runtime task while the test thread reads it.
  std::atomic<bool> warmed{false};
  auto made = fresh_chat();
  // Planted so that the check for an absent memory context proves the load removed it, not that it
  // was never there.
  made.memory_context = "remembered";
  auto loaded =
      load({.session = std::move(made),
            .server = server,
            .cwd = dir.path(),
            .account = "local:me",
            .unattended = false,
            .project = [](const std::filesystem::path&) -> std::expected<std::optional<ProjectSnapshot>, std::string> {
              return ProjectSnapshot{.block = "<project_context>here</project_context>", .instruction_roots = {}};
            },
            .services = {},
            .warm_up = [&warmed](auto) { warmed = true; },
            .fixed_tools = nullptr});
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto session = *loaded;
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(session->thread_id().size(), 36u);
  EXPECT_NE(session->session_id(), session->thread_id());
  {
    // Tried rather than awaited: the conversation must be free once the load has returned. The
    // braces release the lock before the reload further down.
    auto held = session->conversation_lock().try_lock();
    ASSERT_TRUE(held);
    const auto& chat = session->chat(*held);
    EXPECT_EQ(chat.system_supplement, "<project_context>here</project_context>");
    ASSERT_TRUE(chat.context_blocks);   // the interactive block always lists the built-in skills
    EXPECT_FALSE(chat.memory_context);  // memory is not enabled
  }
  const auto& parts = session->parts();
  EXPECT_NE(parts.services.shells, nullptr);
  EXPECT_EQ(parts.services.memory, nullptr);  // not enabled
  EXPECT_EQ(parts.services.agents, nullptr);
  ASSERT_NE(parts.reloader, nullptr);
  EXPECT_GT(parts.reloader->native_tool_count(), 0u);
  EXPECT_EQ(session->settings().permission_modes, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(session->settings().permission_mode, 2);

  auto settled = dovek_async::spawn(rt.executor(), tooling::reload_session_mcp(parts.reloader->mcp())).wait();
  EXPECT_EQ(settled.state, tooling::McpState::Ready);
  // The warm-up runs after discovery has composed the tool set, so the flag is read once the
  // discovery task has released the lock; a settled MCP state alone would not show that the
  // callback had run.
  dovek_async::spawn(rt.executor(), discovery_done(session)).wait();
  EXPECT_TRUE(warmed);
  auto report = live::tools::report_tools(*session);
  ASSERT_TRUE(report && report->servers());
  // Has to stop the test when it fails, since back() on an empty list is undefined.
  ASSERT_FALSE(report->servers()->servers.empty());
  EXPECT_EQ(report->servers()->servers.back().name, "computer-use");
  EXPECT_EQ(report->servers()->servers.back().status, 5);  // no computer-use runtime here

  // Same server, folder and account while the first session is still held, which shows that the
  // thread id is derived from none of them.
  auto again = load({.session = fresh_chat(),
                     .server = server,
                     .cwd = dir.path(),
                     .account = "local:me",
                     .unattended = false,
                     .project = {},
                     .services = {},
                     .warm_up = {},
                     .fixed_tools = nullptr});
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->thread_id(), session->thread_id());
}

// A side conversation: no saved identity (its session id is its thread id), no permission modes,
// the plain skills block even for an interactive client, and no warm-up.
TEST_F(SessionLoadingTest, ASideConversationHasNoSavedIdentity) {
  auto server = app(/*interactive=*/true);
  auto side = ChatSession::new_side_conversation(dovek_app_server::testing::local_config(), "",
                                                 dovek_core::session::SessionPurpose::Dovek)
                  .value();
  side.side_boundary = 0;
  std::atomic<bool> warmed{false};
  // A warm-up is supplied on purpose, so that the flag staying false shows it was skipped for a
  // side conversation.
  auto loaded = load({.session = std::move(side),
                      .server = server,
                      .cwd = dir.path(),
                      .account = "local:me",
                      .unattended = false,
                      .project = {},
                      .services = {},
                      .warm_up = [&warmed](auto) { warmed = true; },
                      .fixed_tools = nullptr});
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto session = *loaded;
  EXPECT_TRUE(session->is_side());
  EXPECT_EQ(session->session_id(), session->thread_id());
  EXPECT_FALSE(session->transcript_path());
  EXPECT_TRUE(session->settings().permission_modes.empty());
  {
    auto held = session->conversation_lock().try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(session->chat(*held).context_blocks);  // no custom skills: the plain block is none
  }
  auto settled =
      dovek_async::spawn(rt.executor(), tooling::reload_session_mcp(session->parts().reloader->mcp())).wait();
  EXPECT_EQ(settled.state, tooling::McpState::Ready);
  // Without this wait a false flag could simply mean that discovery had not got that far yet.
  dovek_async::spawn(rt.executor(), discovery_done(session)).wait();
  EXPECT_FALSE(warmed);
}

// A project that cannot be resolved and a service that refuses to start both fail the load with
// their own texts.
TEST_F(SessionLoadingTest, FailuresEndTheLoad) {
  auto server = app(/*interactive=*/false);
  auto unresolved =
      load({.session = fresh_chat(),
            .server = server,
            .cwd = dir.path(),
            .account = "local:me",
            .unattended = false,
            .project = [](const std::filesystem::path&) -> std::expected<std::optional<ProjectSnapshot>, std::string> {
              return std::unexpected(std::string("The project catalog could not be read"));
            },
            .services = {},
            .warm_up = {},
            .fixed_tools = nullptr});
  ASSERT_FALSE(unresolved);
  // The lookup returns bare text with no code; the load wraps it as an internal error and leaves
  // the text unchanged.
  EXPECT_EQ(unresolved.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(unresolved.error().message, "The project catalog could not be read");

  auto refused = load({.session = fresh_chat(),
                       .server = server,
                       .cwd = dir.path(),
                       .account = "local:me",
                       .unattended = false,
                       .project = {},
                       .services = [](live::SessionServices&) -> std::expected<void, v1::Error> {
                         // Conflict differs from the code used for a failed lookup, so the check
                         // below shows that the service's own error is passed through whole.
                         return std::unexpected(v1::Error{v1::ErrorCode::Conflict, "agents are busy"});
                       },
                       .warm_up = {},
                       .fixed_tools = nullptr});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused.error().message, "agents are busy");
}

// A reload reads config.toml again: one that cannot be read fails the reload and keeps the tool
// set installed; once it reads, the reload installs a new one.
TEST_F(SessionLoadingTest, AFailedReloadKeepsTheToolSet) {
  auto server = app(/*interactive=*/false);
  auto loaded = load({.session = fresh_chat(),
                      .server = server,
                      .cwd = dir.path(),
                      .account = "local:me",
                      .unattended = false,
                      .project = {},
                      .services = {},
                      .warm_up = {},
                      .fixed_tools = nullptr});
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto session = *loaded;
  const auto& mcp = session->parts().reloader->mcp();
  (void)dovek_async::spawn(rt.executor(), tooling::reload_session_mcp(mcp)).wait();
  // Read after the reload above has been waited for, so the tool set published by it is already
  // counted and the comparisons below start from a settled number.
  const uint64_t epoch = mcp.published().epoch;
  const auto before = live::tools::report_tools(*session);
  ASSERT_TRUE(before);

  // Valid TOML, but with a number where the servers belong. The temporary stream replaces the old
  // contents and is closed at the end of the statement, so the file is complete before the reload
  // reads it.
  std::ofstream(root() / "config.toml") << "mcp.servers = 5\n";
  // Goes through the request a client would make, addressed by thread id, unlike the direct reload
  // above.
  auto reload = [&] {
    return dovek_async::spawn(rt.executor(), live::tools::reload_mcp(session, {.thread_id = session->thread_id()}))
        .wait();
  };
  auto failed = reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, v1::ErrorCode::Internal);
  // The client gets a general sentence, without the details of what was wrong in the file.
  EXPECT_EQ(failed.error().message, "This session's MCP servers could not be reloaded");
  // Neither the published epoch nor the reported revision moves, so a client comparing revisions
  // sees no change after the failure.
  EXPECT_EQ(mcp.published().epoch, epoch);
  EXPECT_EQ(live::tools::report_tools(*session)->revision, before->revision);

  dovek_app_server::testing::write_local_config(root());
  auto reloaded = reload();
  ASSERT_TRUE(reloaded) << reloaded.error().message;
  // Exactly one step up: the failed attempt used no number. From an epoch of 3, the failure leaves
  // 3 and this reload publishes 4.
  EXPECT_EQ(mcp.published().epoch, epoch + 1);
}

}  // namespace
}  // namespace dovek_app_server::api::session_loading
