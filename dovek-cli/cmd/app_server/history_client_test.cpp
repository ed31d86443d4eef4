// The terminal client's history reader against a real daemon: a saved session's history, with
// an item too large for one page, read back whole through `history::read_all`.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <string>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-app-server/threads_testing.h"
#include "dovek-client/client.h"
#include "dovek-client/history.h"
#include "dovek-client/transport.h"
#include "fs/unix_socket.h"
#include "testing/frame_client.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using dovek_client::SessionClient;

// The same id names the transcript written to disk and the session asked for in the resume
// request, so the two must stay equal for the daemon to find the history.
constexpr const char* kSaved = "0a1b2c3d-0000-4000-8000-000000000041";
constexpr size_t kLargeReply = 300000;  // more than four 64 KiB chunks

// Runs three exchanges in a fixed order: initialize, resume, then the paged read. The client is
// taken by value, so the coroutine holds its own handle across every suspension. A failure at any
// step ends the coroutine with a text that the test prints.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<v1::HistoryItem>, std::string>> read_saved_history(
    SessionClient client) {
  // Reached when the wanted reply is absent, which leaves three cases: no reply at all, an error
  // reply, or a reply of another kind.
  auto fail = [](const auto& r) -> std::string {
    if (!r) return "transport: " + r.error().message();
    return r->error() ? r->error()->message : "unexpected reply";
  };
  v1::Request init;
  init.set_initialize_request().interactive = true;
  auto initializing = client.request(std::move(init));
  auto initialized = co_await std::move(initializing);
  if (!initialized || !initialized->initialize_response()) co_return std::unexpected(fail(initialized));
  v1::Request resume;
  resume.set_thread_resume_request().session_id = kSaved;
  auto resuming = client.request(std::move(resume));
  auto resumed = co_await std::move(resuming);
  if (!resumed || !resumed->thread_info()) co_return std::unexpected(fail(resumed));
  // History is read under the thread id from the resume reply, not under the saved session id.
  auto reading = dovek_client::history::read_all(client, resumed->thread_info()->thread_id);
  auto items = co_await std::move(reading);
  if (!items) co_return std::unexpected("history: " + items.error().message());
  co_return std::move(*items);
}

TEST(HistoryClientTest, SavedHistoryReadWholeAcrossPages) {
  dovek_testing::TempHome home;
  dovek_app_server::server_testing::write_local_config(home.state_root());
  auto transcript = dovek_app_server::server_testing::write_transcript(home.state_root(), kSaved, home.home(), 7);
  // Append mode keeps the generated records. Each added record is one line with its own newline,
  // and the large text is all one letter, so it needs no JSON escaping.
  std::ofstream(transcript, std::ios::app | std::ios::binary)
      << R"({"turn_id":"00000000-0000-4000-8000-000000000004","ts":"2026-03-01T10:00:01Z","kind":"assistant",)"
      << R"("data":{"text":")" << std::string(kLargeReply, 'r') << R"(","tool_calls":[]}})"
      << "\n"
      << R"({"turn_id":"00000000-0000-4000-8000-000000000005","ts":"2026-03-01T10:00:02Z","kind":"user",)"
      << R"("data":{"text":"after the large one","agent_messages":[]}})"
      << "\n";

  const auto socket = home.state_root() / "app-server" / "control.sock";
  auto daemon = dovek_testing::FrameClient::spawn({VELMORA_BINARY, "app-server", "--listen", "unix"},
                                                  {"HOME=" + home.home().string(), "PATH=/usr/bin:/bin"},
                                                  home.home() / "daemon.err");
  std::optional<dovek_fs::file::Fd> connected;
  (void)dovek_testing::wait_until(
      [&] {
        // The connection that succeeds is kept for the client. The wait also ends when the daemon
        // exits, so a failed start is reported at once instead of after 30 seconds.
        if (auto fd = dovek_fs::unix_socket::connect(socket)) connected = std::move(*fd);
        return connected || daemon.wait_exit(std::chrono::milliseconds(0));
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  ASSERT_TRUE(connected) << dovek_testing::read_file(home.home() / "daemon.err");

  std::optional<std::expected<std::vector<v1::HistoryItem>, std::string>> read;
  {
    // The inner block destroys the client and its runtime before the daemon is told to stop.
    dovek_async::Runtime rt(1, 1);
    auto started =
        SessionClient::create(rt.executor(), dovek_client::transport::unix(rt.executor(), std::move(*connected)));
    dovek_async::block_on(rt.executor(), dovek_async::into(read_saved_history(started.client), read));
  }
  ASSERT_TRUE(read);
  auto& items = *read;
  ::kill(daemon.pid(), SIGTERM);
  (void)daemon.wait_exit();

  ASSERT_TRUE(items) << items.error() << dovek_testing::read_file(home.home() / "daemon.err");
  // The generated transcript gives items 0 to 5 and the two appended records are items 6 and 7, so
  // a page lost, repeated or out of order breaks the count or an index below.
  ASSERT_EQ(items->size(), 8u);
  EXPECT_EQ((*items)[0].user_message()->text, "question 1");
  EXPECT_EQ((*items)[5].assistant_message()->text, "answer 6");
  EXPECT_EQ((*items)[6].assistant_message()->text, std::string(kLargeReply, 'r'));
  EXPECT_EQ((*items)[7].user_message()->text, "after the large one");
}

}  // namespace
}  // namespace velmora::cmd::app_server
