/*
 * Tests the library paging on plain listings, then the canvas requests end to end through a server
 * whose origin hands out a recording library. The fixture's factory counts how often a library is
 * made and on which kind of thread, and the library notes which previews are open and which
 * folders were copied. The tests compare the server's replies with these records. No session is
 * installed in these tests, so a request that reaches the chat's canvases ends in a refusal.
 */
#include "dovek-app-server/api/canvas_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "async/loop.h"
#include "dovek-app-server/api/frame_client_testing.h"

namespace dovek_app_server::api::canvas_requests {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;

// The fixed values are chosen for the conversions in library_page: the negative time must be
// raised to 0, and format 1 must come out as Canvas.
visuals::Item item(std::string id, std::string folder, std::optional<std::string> project = std::nullopt) {
  return visuals::Item{.id = std::move(id),
                       .title = "T",
                       .path = fs::path("/lib") / folder,
                       .modified_at_ms = -5,
                       .format = 1,
                       .project = std::move(project),
                       .origin_session_id = std::nullopt,
                       .account_id = "acct"};
}

std::vector<std::string> ids(const v1::CanvasListResponse& page) {
  std::vector<std::string> out;
  for (const auto& v : page.visuals) out.push_back(v.visual->id);
  return out;
}

TEST(LibraryPage, FirstOfAnIdWinsAndPagesFollowAfterId) {
  // The id a stands in two folders with b between them, so the expected page is a, b, and a names
  // both one and three. The two unreadable items must pass through as a count.
  visuals::Listing listing{.items = {item("a", "one"), item("b", "two", "p"), item("a", "three")}, .unreadable = 2};
  auto page = library_page(listing, std::nullopt, std::nullopt);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page.visuals[0].conflicting_folders, (std::vector<std::string>{"one", "three"}));
  EXPECT_TRUE(page.visuals[1].conflicting_folders.empty());
  EXPECT_EQ(page.visuals[0].format, v1::VisualFormat::Canvas);
  EXPECT_EQ(page.visuals[0].modified_at_ms, 0);
  EXPECT_EQ(page.unreadable_items, 2u);
  EXPECT_FALSE(page.next_id);
  // Under project p the first item is skipped and b remains. An after_id that matches nothing must
  // give an empty page, not the first one.
  EXPECT_EQ(ids(library_page(listing, std::string("p"), std::nullopt)), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(library_page(listing, std::nullopt, std::string("unknown")).visuals.empty());

  // The two sides of the page limit: 64 items fill one page exactly and must not promise another,
  // while 65 leave v64 for a second page reached through v63.
  struct Case {
    size_t count;
    std::optional<std::string> next;
  } cases[] = {{64, std::nullopt}, {65, "v63"}};
  for (const auto& c : cases) {
    visuals::Listing many;
    for (size_t i = 0; i < c.count; ++i) many.items.push_back(item("v" + std::to_string(i), "f" + std::to_string(i)));
    auto first = library_page(many, std::nullopt, std::nullopt);
    EXPECT_EQ(first.visuals.size(), 64u) << c.count;
    EXPECT_EQ(first.next_id, c.next) << c.count;
    if (c.next) {
      EXPECT_EQ(ids(library_page(many, std::nullopt, c.next)), (std::vector<std::string>{"v64"}));
    }
  }
}

// A library holding the visual "v1", whose previews it records.
class RecordingLibrary final : public visuals::Library {
 public:
  std::expected<std::optional<fs::path>, std::string> source_file(std::string_view) const override {
    return std::nullopt;
  }
  std::expected<visuals::Listing, std::string> list() const override {
    return visuals::Listing{.items = {item("v1", "one")}, .unreadable = 0};
  }
  std::expected<std::optional<visuals::Item>, std::string> resolve(std::string_view id) const override {
    if (id == "v1") return item("v1", "one");
    return std::nullopt;
  }
  // The copy keeps the id here, so that the test follows one visual.
  std::expected<visuals::Item, std::string> register_copy(std::string_view id, std::string_view folder) const override {
    // The same failure is used by the test that copies to an unknown id, which expects this text
    // in the reply unchanged.
    if (id != "v1") return std::unexpected(std::string("This Canvas identity belongs to another source folder."));
    std::lock_guard lock(mu);
    copies.insert(std::string(folder));
    return item("v1", std::string(folder));
  }
  dovek_async::Async<std::expected<void, std::string>> open_preview(visuals::Item i) const override {
    // The server may call from its own threads while a test reads the records, hence the lock. No
    // preview method awaits while it holds the lock. The mutex and the sets are mutable because
    // the interface's methods are const.
    std::lock_guard lock(mu);
    open.insert(i.id);
    co_return std::expected<void, std::string>{};
  }
  dovek_async::Async<std::expected<void, std::string>> stop_preview(std::string id) const override {
    std::lock_guard lock(mu);
    open.erase(id);
    co_return std::expected<void, std::string>{};
  }
  dovek_async::Async<std::optional<visuals::PreviewState>> preview_state(std::string id) const override {
    std::lock_guard lock(mu);
    // A preview exists exactly while its id is in `open`, so what a test sees in `running` follows
    // from the opens and stops that came before. Status 0 should reach the client as Current.
    if (!open.contains(id)) co_return std::nullopt;
    co_return visuals::PreviewState{.url = "http://127.0.0.1:1/v1", .rendered_revision = 3, .source_status = 0};
  }
  dovek_async::Async<std::expected<void, std::string>> retire_copy_preview(std::string, std::string) const override {
    co_return std::expected<void, std::string>{};
  }
  dovek_async::Async<std::optional<std::string>> stop_all() const override { co_return std::nullopt; }

  mutable std::mutex mu;
  mutable std::set<std::string> open, copies;
};

class CanvasRequestsTest : public api_testing::FrameServerTest {
 protected:
  void SetUp() override {
    start([this](const std::string&, const std::string& scope,
                 const auto&) -> std::expected<std::shared_ptr<visuals::Library>, std::string> {
      // Counted before the refusals below, so an attempt that yields no library counts as well;
      // the test of the blocking pool relies on this.
      ++made;
      // current_loop() is non-null on a loop's thread, where this file work must not run.
      if (dovek_async::current_loop()) ++made_on_loop;
      if (refuse) return std::unexpected(std::string("Visuals are not kept here."));
      if (scope != "acct") return std::unexpected("no library for " + scope);
      return library;
    });
  }
  // Builds the request for one of the three canvas methods, which share a single body type. Any
  // other method number leaves the request without a body.
  static v1::Request canvas(uint32_t method, std::string thread_id, std::string id,
                            std::optional<std::string> copy = std::nullopt) {
    v1::Request r;
    v1::CanvasRequest body{.thread_id = std::move(thread_id), .canvas_id = std::move(id), .register_copy_folder = copy};
    if (method == v1::Request::kCanvasOpen) r.set_canvas_open() = body;
    if (method == v1::Request::kCanvasState) r.set_canvas_state() = body;
    if (method == v1::Request::kCanvasStop) r.set_canvas_stop() = body;
    return r;
  }

  // The same object is handed to the server on each ask, so a test can look into it after a call
  // and see what the request did.
  std::shared_ptr<RecordingLibrary> library = std::make_shared<RecordingLibrary>();
  // Libraries asked of the origin, and how many of them on a loop's thread.
  std::atomic<int> made = 0, made_on_loop = 0;
  std::atomic<bool> refuse = false;  // the origin makes no library; none is kept, so each ask makes one
};

// Making a library looks for its folders and its toolchain, file work done on the blocking pool
// for each request that opens the account's library; a library that cannot be made answers as
// before.
TEST_F(CanvasRequestsTest, TheAccountsLibraryIsMadeOnTheBlockingPool) {
  auto client = connect(/*remote=*/false);
  // With the refusal on, the library requests stop at the same point, and their replies show that
  // the factory's text comes through from the blocking pool.
  refuse = true;
  v1::Request read;
  read.set_file_read_request().path = "/nowhere/at/all";
  v1::Request list;
  list.set_canvas_list_request() = {.thread_id = "", .library = v1::VisualLibraryQuery{}};
  struct Case {
    const char* name;
    v1::Request request;
    std::string want;  // empty: any answer
  } cases[] = {
      {"file read", read, ""},
      {"library list", list, "6: Visuals are not kept here."},
      {"canvas open", canvas(v1::Request::kCanvasOpen, "", "v1"), "6: Visuals are not kept here."},
  };
  for (auto& c : cases) {
    // The counter is compared before and after one call. Calls run one at a time, so a difference
    // of 1 belongs to this request: not two tries, and none left out.
    const int before = made;
    auto reply = call(*client, std::move(c.request));
    if (!c.want.empty()) {
      EXPECT_EQ(outcome(reply), c.want) << c.name;
    }
    EXPECT_EQ(made - before, 1) << c.name;
  }
  EXPECT_EQ(made_on_loop, 0) << "made on a loop";
}

TEST_F(CanvasRequestsTest, ChecksBeforeAnythingIsLookedUp) {
  auto local = connect(/*remote=*/false);
  auto remote = connect(/*remote=*/true);
  // `want` is the error code and the message: 7 is Forbidden, 3 is InvalidParams. Two cases give
  // the same text by different routes: v1 is found and then fails the check of its thread, while
  // "nothing" is not found and fails in the chat's path.
  struct Case {
    const char* name;
    bool remote;
    v1::Request request;
    std::string want;
  } cases[] = {
      {"a remote client", true, canvas(v1::Request::kCanvasOpen, "", "v1"),
       "7: Canvas previews currently open on the computer hosting this chat."},
      {"a copy with Inspect", false, canvas(v1::Request::kCanvasState, "", "v1", "copy"),
       "3: Register a copied folder through Open."},
      {"a copy with Stop", false, canvas(v1::Request::kCanvasStop, "", "v1", "copy"),
       "3: Register a copied folder through Open."},
      {"another thread's visual", false, canvas(v1::Request::kCanvasState, "someone-elses-thread", "v1"),
       "3: thread is not installed"},
      {"neither a visual nor a chat canvas", false, canvas(v1::Request::kCanvasState, "", "nothing"),
       "3: thread is not installed"},
      {"a copy of no visual", false, canvas(v1::Request::kCanvasOpen, "", "nothing", "copy"),
       "3: This Canvas identity belongs to another source folder."},
  };
  for (auto& c : cases) EXPECT_EQ(outcome(call(c.remote ? *remote : *local, std::move(c.request))), c.want) << c.name;
  // Each case must fail before a preview is opened, including the one for v1, which exists in the
  // library.
  EXPECT_TRUE(library->open.empty());
}

TEST_F(CanvasRequestsTest, ALibraryVisualWithoutAThreadOpensInspectsAndStops) {
  auto client = connect(/*remote=*/false);
  // One call covers the whole copy path: retire, register, open and report. The empty thread
  // passes the account check, as no chat is involved.
  auto opened = call(*client, canvas(v1::Request::kCanvasOpen, "", "v1", "copy-folder"));
  ASSERT_TRUE(opened.canvas_preview()) << outcome(opened);
  EXPECT_EQ(opened.canvas_preview()->canvas->id, "v1");
  EXPECT_EQ(opened.canvas_preview()->library_format, v1::VisualFormat::Canvas);
  ASSERT_TRUE(opened.canvas_preview()->running());
  EXPECT_EQ(opened.canvas_preview()->running()->url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(opened.canvas_preview()->running()->source_status, v1::CanvasSourceStatus::Current);
  EXPECT_TRUE(library->copies.contains("copy-folder"));

  // Relies on the preview opened by the call above, for the library keeps it between requests.
  // Inspect must find it running without opening it.
  auto inspected = call(*client, canvas(v1::Request::kCanvasState, "", "v1"));
  ASSERT_TRUE(inspected.canvas_preview() && inspected.canvas_preview()->running()) << outcome(inspected);
  auto stopped = call(*client, canvas(v1::Request::kCanvasStop, "", "v1"));
  ASSERT_TRUE(stopped.canvas_preview()) << outcome(stopped);
  // A stop still answers with the canvas; what shows the end of the preview is that `running` is
  // unset.
  EXPECT_FALSE(stopped.canvas_preview()->running());

  v1::Request list;
  // The empty query asks for the library with no project and no after_id. Without a query the
  // request would go to the chat's canvases and fail for want of a session.
  list.set_canvas_list_request() = {.thread_id = "", .library = v1::VisualLibraryQuery{}};
  auto page = call(*client, std::move(list));
  ASSERT_TRUE(page.canvas_list_response()) << outcome(page);
  EXPECT_EQ(ids(*page.canvas_list_response()), (std::vector<std::string>{"v1"}));
}

}  // namespace
}  // namespace dovek_app_server::api::canvas_requests
