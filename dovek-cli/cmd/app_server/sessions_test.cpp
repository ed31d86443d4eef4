// The saved-session list and session changes through a real `velmora app-server --listen stdio`.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dovek-app-server/session_list_testing.h"
#include "dovek-app-server/threads_testing.h"
#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/lock.h"
#include "fs/unix_socket.h"
#include "session-store/overlay.h"
#include "testing/frame_client.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::server_testing::numbered_id;
using dovek_testing::FrameClient;

class Client : public daemon_testing::Connection {
 public:
  using daemon_testing::Connection::Connection;
  v1::SessionListResponse list(std::optional<std::string> before = std::nullopt) {
    v1::Request r;
    r.set_session_list_request().before = std::move(before);
    auto reply = call(std::move(r));
    EXPECT_TRUE(reply && reply->session_list_response()) << error(reply) << log();
    return reply && reply->session_list_response() ? *reply->session_list_response() : v1::SessionListResponse{};
  }
  std::optional<v1::Response> change(const std::string& id, const std::function<void(v1::SessionChangeRequest&)>& f) {
    v1::Request r;
    auto& change = r.set_session_change_request();
    change.session_id = id;
    f(change);
    return call(std::move(r));
  }
  static std::string error(const std::optional<v1::Response>& reply) {
    return reply && reply->error() ? reply->error()->message : std::string();
  }
};

std::vector<std::string> ids(const v1::SessionListResponse& page) {
  std::vector<std::string> out;
  for (const auto& s : page.sessions) out.push_back(s.session_id);
  return out;
}

class SavedSessionsTest : public ::testing::Test {
 protected:
  SavedSessionsTest() { dovek_app_server::server_testing::write_local_config(home.state_root()); }
  std::filesystem::path save(int n, std::optional<std::string> owner = std::nullopt) {
    const std::string id = numbered_id(n);
    return dovek_app_server::server_testing::write_saved(
        home.state_root(),
        {.id = id,
         .cwd = home.home().string(),
         .owner = std::move(owner),
         .records = {dovek_app_server::server_testing::user_line(id, 1'000'000 + n, "question " + std::to_string(n))}});
  }

  dovek_testing::TempHome home;
};

// 51 sessions of this machine's local account and one of another account: two pages, the newest
// first, the other account's session on neither.
TEST_F(SavedSessionsTest, ListPagesWithACursorAndOnlyTheAccountsSessions) {
  for (int n = 1; n <= 51; ++n) save(n);
  save(52, "acct-other");
  Client client(home);
  auto first = client.list();
  ASSERT_EQ(first.sessions.size(), 50u) << client.log();
  EXPECT_EQ(first.sessions.front().session_id, numbered_id(51));
  EXPECT_EQ(first.sessions.front().title, "question 51");
  EXPECT_EQ(first.sessions.front().cwd, home.home().string());
  ASSERT_TRUE(first.next_cursor);
  auto second = client.list(first.next_cursor);
  EXPECT_EQ(ids(second), std::vector<std::string>{numbered_id(1)});
  EXPECT_FALSE(second.next_cursor);

  v1::Request bad;
  bad.set_session_list_request().before = "{}";
  auto refused = client.call(std::move(bad));
  ASSERT_TRUE(refused && refused->error());
  EXPECT_EQ(refused->error()->code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(refused->error()->message, "content offset must be a boundary within the content");
}

// A rename and an archive are saved beside the transcript: another server process lists the new
// title, then no longer lists the archived session.
TEST_F(SavedSessionsTest, ChangesAreSavedAndSeenByTheNextConnection) {
  const auto transcript = save(1);
  save(2);
  {
    Client client(home);
    auto renamed = client.change(numbered_id(1), [](auto& c) { c.set_title() = "  Quarterly report "; });
    ASSERT_TRUE(renamed && renamed->session_update_response()) << Client::error(renamed) << client.log();
    EXPECT_EQ(renamed->session_update_response()->title, "Quarterly report");
    auto missing = client.change(numbered_id(1), [](auto&) {});
    ASSERT_TRUE(missing && missing->error());
    EXPECT_EQ(missing->error()->code, v1::ErrorCode::InvalidParams);
    EXPECT_EQ(missing->error()->message, "session change is missing");
  }
  EXPECT_EQ(dovek_session_store::overlay::read_overlay(transcript).value().title, "Quarterly report");
  Client next(home);
  auto page = next.list();
  auto it = std::find_if(page.sessions.begin(), page.sessions.end(),
                         [](const v1::SessionSummary& s) { return s.session_id == numbered_id(1); });
  ASSERT_NE(it, page.sessions.end()) << next.log();
  EXPECT_EQ(it->title, "Quarterly report");
  auto archived = next.change(numbered_id(1), [](auto& c) { c.set_archive(); });
  ASSERT_TRUE(archived && archived->session_update_response());
  EXPECT_TRUE(archived->session_update_response()->archived);
  EXPECT_EQ(ids(next.list()), std::vector<std::string>{numbered_id(2)});
}

// The session this client views is let go, unloaded and deleted; it is then gone for good.
TEST_F(SavedSessionsTest, DeletingTheViewedSession) {
  const auto transcript = save(1);
  Client client(home);
  v1::Request resume;
  resume.set_thread_resume_request().session_id = numbered_id(1);
  auto resumed = client.call(resume);
  ASSERT_TRUE(resumed && resumed->thread_info()) << Client::error(resumed) << client.log();
  auto deleted = client.change(numbered_id(1), [](auto& c) { c.set_delete(); });
  ASSERT_TRUE(deleted && deleted->session_update_response()) << Client::error(deleted) << client.log();
  EXPECT_TRUE(deleted->session_update_response()->deleted);
  EXPECT_FALSE(std::filesystem::exists(transcript));
  EXPECT_TRUE(client.list().sessions.empty());
  auto again = client.call(resume);
  ASSERT_TRUE(again && again->error());
  EXPECT_EQ(again->error()->code, v1::ErrorCode::NotFound);
  EXPECT_EQ(again->error()->message, "That session isn't on this machine");
}

// A saved session that another process has open stays: the store refuses to delete it.
TEST_F(SavedSessionsTest, DeletingASessionOpenInAnotherProcessIsRefused) {
  const auto transcript = save(1);
  const auto active = home.state_root() / "root-agents" / numbered_id(1) / "active.lock";
  std::filesystem::create_directories(active.parent_path());
  auto held = dovek_fs::lock::lock_exclusive(active);
  ASSERT_TRUE(held);
  Client client(home);
  auto refused = client.change(numbered_id(1), [](auto& c) { c.set_delete(); });
  ASSERT_TRUE(refused && refused->error()) << client.log();
  EXPECT_EQ(refused->error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused->error()->message, "Close this session on its machine before deleting it");
  EXPECT_TRUE(std::filesystem::exists(transcript));
  EXPECT_EQ(ids(client.list()), std::vector<std::string>{numbered_id(1)});
}

// On one daemon, a session another client views is not deleted; once that client lets go it is.
TEST_F(SavedSessionsTest, DeletingASessionAnotherClientViewsOnTheDaemon) {
  const auto transcript = save(1);
  const auto socket = home.state_root() / "app-server" / "control.sock";
  FrameClient daemon =
      FrameClient::spawn({VELMORA_BINARY, "app-server", "--listen", "unix"},
                         {"HOME=" + home.home().string(), "PATH=/usr/bin:/bin"}, home.home() / "daemon.err");
  const bool listening = dovek_testing::wait_until([&] { return dovek_fs::unix_socket::connect(socket).has_value(); },
                                                   std::chrono::seconds(30), std::chrono::milliseconds(20));
  ASSERT_TRUE(listening) << dovek_testing::read_file(home.home() / "daemon.err");
  {
    auto viewer_link = FrameClient::connect_unix(socket);
    auto deleter_link = FrameClient::connect_unix(socket);
    ASSERT_TRUE(viewer_link && deleter_link);
    Client viewer(home, std::move(*viewer_link));
    Client deleter(home, std::move(*deleter_link));
    v1::Request resume;
    resume.set_thread_resume_request().session_id = numbered_id(1);
    auto resumed = viewer.call(resume);
    ASSERT_TRUE(resumed && resumed->thread_info()) << Client::error(resumed);
    auto refused = deleter.change(numbered_id(1), [](auto& c) { c.set_delete(); });
    ASSERT_TRUE(refused && refused->error());
    EXPECT_EQ(refused->error()->code, v1::ErrorCode::Conflict);
    EXPECT_EQ(refused->error()->message, "This session is open in another viewer");
    EXPECT_TRUE(std::filesystem::exists(transcript));
    // Renaming it is no use of the session: it goes through.
    auto renamed = deleter.change(numbered_id(1), [](auto& c) { c.set_title() = "Still here"; });
    ASSERT_TRUE(renamed && renamed->session_update_response()) << Client::error(renamed);
  }
  // Both connections are gone; the session is unloaded once idle and then deleted.
  auto link = FrameClient::connect_unix(socket);
  ASSERT_TRUE(link);
  Client later(home, std::move(*link));
  std::optional<v1::Response> deleted;
  (void)dovek_testing::wait_until(
      [&] {
        deleted = later.change(numbered_id(1), [](auto& c) { c.set_delete(); });
        return deleted && deleted->session_update_response();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  ASSERT_TRUE(deleted && deleted->session_update_response()) << Client::error(deleted);
  EXPECT_FALSE(std::filesystem::exists(transcript));
  ::kill(daemon.pid(), SIGTERM);
  (void)daemon.wait_exit();
}

}  // namespace
}  // namespace velmora::cmd::app_server
