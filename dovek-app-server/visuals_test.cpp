/*
 * Tests the visual library in two ways: directly, by listing a visual whose file time is set by
 * hand, and through the server, by sending canvas requests from a client. The LibraryRequests
 * fixture starts a server over a temporary documents folder that holds one visual, `flow`. Its
 * tests then open previews by id and follow them through the answers. Previews outlive a single
 * request, so the fixture and the tests stop what they opened.
 */
#include "dovek-app-server/visuals.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>

#include "dovek-app-server/api/frame_client_testing.h"
#include "dovek-tools/workspace/canvas/library.h"
#include "dovek-tools/workspace/canvas/preview_testing.h"
#include "dovek-tools/workspace/canvas/protocol.h"
#include "env/environment.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::visuals {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;

// Goes both into the canvas.json files and into the requests; the two must agree for a visual to
// be found.
const std::string kId = "0123456789abcdef0123456789abcdef";

// The server's canvas requests over a real library in a temporary documents folder, whose
// previews the stand-in NORV toolchain serves.
class LibraryRequests : public api::api_testing::FrameServerTest {
 protected:
  // XDG_DOCUMENTS_DIR places the library under the test's home. The host is made once and shared:
  // the factory ignores its two paths and returns the same one on each call.
  void SetUp() override {
    const fs::path docs = home() / "Docs";
    const dovek_env::Environment env({{"XDG_DOCUMENTS_DIR", docs.native()}, {"PATH", "/usr/bin:/bin"}}, home());
    auto host = std::make_shared<dovek_tools::canvas::preview_testing::FakeNorvHost>(
        dovek_tools::canvas::preview_testing::write_fake_norv(home() / "bin"));
    start(canvas_libraries(env, [host](const fs::path&, const fs::path&) { return host; }));
    // The library key of the server's endpoint and this account.
    root = docs / "Velmora" / "Visuals" /
           dovek_tools::canvas::library::library_key(dovek_config::Config{}.resolved_managed_agents_url(), "acct");
    // The folder is called `flow` while requests ask for kId, so the id has to be found in this
    // file, not in the folder's name.
    dovek_testing::write_file(root / "flow" / "canvas.json",
                              R"({"version":2,"id":")" + kId + R"(","title":"Flow","format":"canvas"})");
  }
  void TearDown() override {
    // The library's previews end with the test.
    if (!srv) return;
    // Stops the preview of kId only; a test that opens another id has to stop that one itself. The
    // answer is ignored, as the test may have stopped the preview already.
    auto client = connect(/*remote=*/false);
    (void)call(*client, canvas(v1::Request::kCanvasStop, kId));
  }
  // `copy` names a copied folder that should get an id of its own; left out, the request means the
  // id as it stands. A method other than these three yields a request with no body set.
  static v1::Request canvas(uint32_t method, std::string id, std::optional<std::string> copy = std::nullopt) {
    v1::Request r;
    v1::CanvasRequest body{.thread_id = "", .canvas_id = std::move(id), .register_copy_folder = std::move(copy)};
    if (method == v1::Request::kCanvasOpen) r.set_canvas_open() = body;
    if (method == v1::Request::kCanvasState) r.set_canvas_state() = body;
    if (method == v1::Request::kCanvasStop) r.set_canvas_stop() = body;
    return r;
  }

  fs::path root;
};

// A visual changed far in the future lists at the largest count of milliseconds, not at a count
// that ran over. Needs a file system that keeps such times (tmpfs does).
TEST(VisualListing, ModificationTimesAreWholeMillisecondsHeldAtTheEnd) {
  // mkdtemp writes the final name over the six X's, so this must be a writable array and not a
  // literal.
  char pattern[] = "/dev/shm/velmora-visuals-XXXXXX";
  if (!fs::is_directory("/dev/shm") || !mkdtemp(pattern)) GTEST_SKIP() << "no tmpfs";
  const fs::path home(pattern);
  const fs::path docs = home / "Docs";
  const dovek_env::Environment env({{"XDG_DOCUMENTS_DIR", docs.native()}}, home);
  // The maker is called on the spot. Its host names a program that does not exist, which is enough
  // because this test only lists and opens no preview.
  auto made = canvas_libraries(env, [](const fs::path&, const fs::path&) {
    return std::make_shared<dovek_tools::canvas::preview_testing::FakeNorvHost>(fs::path("/nonexistent/norv"));
  })("https://agents.example", "acct", dovek_config::paths::Paths::from_root(home / "state").value());
  ASSERT_TRUE(made) << made.error();
  const fs::path meta = docs / "Velmora" / "Visuals" /
                        dovek_tools::canvas::library::library_key("https://agents.example", "acct") / "v" /
                        "canvas.json";
  dovek_testing::write_file(meta, R"({"version":2,"id":")" + kId + R"(","title":"Flow","format":"canvas"})");
  // The first case is an ordinary time, cut to 123 ms. The second reaches the largest value
  // exactly, by addition and without being held. The third would pass it by one, and the fourth
  // has too many seconds to multiply at all.
  struct Case {
    int64_t seconds;
    long nanoseconds;
    int64_t ms;
  } cases[] = {
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {9'223'372'036'854'775, 807'999'999, std::numeric_limits<int64_t>::max()},
      {9'223'372'036'854'775, 808'000'000, std::numeric_limits<int64_t>::max()},
      {10'000'000'000'000'000, 0, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    // utimensat takes the access time first and the modification time second; both are set alike.
    // One library serves all cases, so a listing remembered from an earlier round would fail here.
    const timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, meta.c_str(), times, 0), 0);
    auto listed = (*made)->list();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->items.size(), 1u);
    EXPECT_EQ(listed->items[0].modified_at_ms, c.ms) << c.seconds;
  }
  fs::remove_all(home);
}

TEST_F(LibraryRequests, AVisualIsOpenedInspectedAndStopped) {
  auto client = connect(/*remote=*/false);
  // A visual that was not opened still gets a preview answer, with running() empty, and not an
  // error.
  auto closed = call(*client, canvas(v1::Request::kCanvasState, kId));
  ASSERT_TRUE(closed.canvas_preview()) << outcome(closed);
  EXPECT_FALSE(closed.canvas_preview()->running());

  auto opened = call(*client, canvas(v1::Request::kCanvasOpen, kId));
  ASSERT_TRUE(opened.canvas_preview()) << outcome(opened);
  EXPECT_EQ(opened.canvas_preview()->canvas->id, kId);
  EXPECT_EQ(opened.canvas_preview()->canvas->title, "Flow");
  EXPECT_EQ(opened.canvas_preview()->library_format, v1::VisualFormat::Canvas);
  ASSERT_TRUE(opened.canvas_preview()->running());
  // Kept to compare with later answers: the same address shows that opening and inspecting speak
  // of one preview.
  const std::string url = opened.canvas_preview()->running()->url;
  EXPECT_TRUE(dovek_tools::canvas::protocol::valid_bootstrap(url)) << url;
  EXPECT_EQ(opened.canvas_preview()->running()->source_status, v1::CanvasSourceStatus::Current);

  // The open answers once the server has announced itself; its first build report follows on its
  // own time, and then reads as revision 1, current.
  std::optional<v1::CanvasRunning> built;
  // A timeout does not end the test here. `built` keeps the last running state seen, so the checks
  // below can still show how far the preview came.
  EXPECT_TRUE(dovek_testing::wait_until([&] {
    auto inspected = call(*client, canvas(v1::Request::kCanvasState, kId));
    if (inspected.canvas_preview() && inspected.canvas_preview()->running())
      built = *inspected.canvas_preview()->running();
    return built && built->rendered_revision == 1;
  }));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->url, url);
  EXPECT_EQ(built->rendered_revision, 1u);
  EXPECT_EQ(built->source_status, v1::CanvasSourceStatus::Current);

  auto stopped = call(*client, canvas(v1::Request::kCanvasStop, kId));
  ASSERT_TRUE(stopped.canvas_preview()) << outcome(stopped);
  EXPECT_FALSE(stopped.canvas_preview()->running());

  // Listing after the stop shows that stopping ends the preview and leaves the visual in the
  // library. The lambda is called at once, so `listed` is the response.
  auto listed = [&] {
    v1::Request r;
    r.set_canvas_list_request() = v1::CanvasListRequest{.thread_id = "", .library = v1::VisualLibraryQuery{}};
    return call(*client, std::move(r));
  }();
  ASSERT_TRUE(listed.canvas_list_response()) << outcome(listed);
  ASSERT_EQ(listed.canvas_list_response()->visuals.size(), 1u);
  EXPECT_EQ(listed.canvas_list_response()->visuals[0].visual->id, kId);
}

TEST_F(LibraryRequests, ACopiedFolderOpensUnderANewId) {
  // The copy brings canvas.json along, so two folders now claim kId.
  fs::copy(root / "flow", root / "flow copy", fs::copy_options::recursive);
  auto client = connect(/*remote=*/false);
  // The id alone cannot tell which folder is meant, so the open must be refused.
  auto ambiguous = call(*client, canvas(v1::Request::kCanvasOpen, kId));
  EXPECT_EQ(outcome(ambiguous), "3: This Canvas identity belongs to another source folder.");

  // Naming the folder settles it: one request gives the copy a new id and opens it.
  auto copied = call(*client, canvas(v1::Request::kCanvasOpen, kId, "flow copy"));
  ASSERT_TRUE(copied.canvas_preview()) << outcome(copied);
  // The new id is known only from the answer. It is needed again at the end, as TearDown stops
  // just kId.
  const std::string copy_id = copied.canvas_preview()->canvas->id;
  EXPECT_NE(copy_id, kId);
  EXPECT_TRUE(copied.canvas_preview()->running());
  EXPECT_EQ(fs::path(copied.canvas_preview()->canvas->path).filename(), "flow copy");
  // The original is no longer ambiguous.
  EXPECT_EQ(outcome(call(*client, canvas(v1::Request::kCanvasOpen, kId))), "ok");
  (void)call(*client, canvas(v1::Request::kCanvasStop, copy_id));
}

}  // namespace
}  // namespace dovek_app_server::visuals
