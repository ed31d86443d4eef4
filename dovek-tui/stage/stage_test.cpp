/*
 * Drives a Stage the way a host does: catalog results go in, then keys, and the outcome is read
 * from the rows, selection, notice, page requests and drawn screen. Most tests start from one
 * shared stage holding two sources and four sessions, whose ages hang on a fixed clock so that
 * texts and order repeat. Order matters inside a test, since each key or catalog pass builds on
 * the state left by the one before. Drawn output is flattened to plain text, then searched or
 * compared with a golden file.
 */
#include "dovek-tui/stage/stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dovek-protocol/v1/dovek.pb.h"
#include "testing/golden.h"

namespace dovek_tui::stage {

namespace {

using dovek_tui::custom_terminal::buffer::Buffer;
using dovek_tui::custom_terminal::buffer::Rect;
using dovek_tui::custom_terminal::input::Key;
using dovek_tui::custom_terminal::input::KeyCode;
using namespace dovek_tui::stage;

constexpr int64_t kNow = 1'800'000'000'000;
// Has no captures or state, so it fits the plain function pointer in Stage::now_ms.
int64_t fixed_now() { return kNow; }

namespace reach = dovek_tui::server_session::reach;
using dovek_protocol::v1::WorkKind;
const Reach kDaemon{reach::Daemon{"1.0"}};
const Reach kDesktop{reach::Desktop{"/Apps/Desk/server.sock"}};

// The id also feeds the title and last message, which keeps rows distinct on screen. A larger
// age_s means an older session: 90 gives kNow - 90000 ms.
CatalogSession session(std::string id, std::string project, std::vector<WorkKind> activity, int64_t age_s,
                       std::string model = "gpt-x") {
  return CatalogSession{.session_id = id,
                        .project = std::move(project),
                        .model = std::move(model),
                        .title = "Title " + id,
                        .latest_message = "last of " + id,
                        .activity = std::move(activity),
                        .updated_at_ms = kNow - age_s * 1000};
}

// The daemon brings a and b as loaded sessions and c through a history page with more to follow.
// The desktop brings d but no page, so its history still counts as loading; the footer checks rely
// on that difference.
Stage filled() {
  Stage stage(std::string("/home/u"));
  stage.now_ms = fixed_now;
  CatalogResult result{
      .sources = {
          CatalogSource{
              .source = kDaemon,
              .reachable = true,
              .sessions = {session("a", "/home/u/proj", {WorkKind::Approval}, 30),
                           session("b", "/home/u/proj", {}, 90)},
              .page = HistoryPage{.sessions = {session("c", "/srv/other", {}, 7200, "")}, .next_cursor = "next"}},
          CatalogSource{
              .source = kDesktop, .reachable = true, .sessions = {session("d", "/home/u", {WorkKind::Goal}, 4000)}}}};
  stage.catalog_result(result, SessionRef{"b", kDaemon});
  return stage;
}

// Reads cells from 0,0, so the buffer's area must start at the origin. Trailing spaces are cut
// from each row, while blank rows stay as bare newlines and keep the vertical layout comparable.
std::string screen(const Buffer& b) {
  std::string s;
  for (uint16_t y = 0; y < b.area().height; ++y) {
    std::string row;
    for (uint16_t x = 0; x < b.area().width; ++x) row += b.at(x, y).symbol;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    s += row + "\n";
  }
  return s;
}

TEST(Stage, AgesAndStatuses) {
  // The cases sit on both sides of each unit change. Division drops the remainder, so 3599 s is
  // 59m; hours never roll over into days, so three days read 72h; a time 5 s in the future is held
  // at 0s.
  struct Case {
    int64_t age_s;
    std::string text;
  } cases[] = {{59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"}, {3 * 86400, "72h"}, {-5, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(age_text(kNow - c.age_s * 1000, kNow), c.text) << c.age_s;
  EXPECT_EQ(age_text(999, kNow), "");
  EXPECT_EQ(status_index(Row{.activity = {WorkKind::UserInput}, .live = true}), 1);
  EXPECT_EQ(status_index(Row{.activity = {WorkKind::Turn}, .live = true}), 2);
  EXPECT_EQ(status_index(Row{.live = true}), 3);
  // A session that is not live is Inactive even with an approval pending.
  EXPECT_EQ(status_index(Row{.activity = {WorkKind::Approval}, .live = false}), 4);
}

TEST(Stage, MergesSortsAndSelects) {
  Stage stage = filled();
  // By plain string order /home/u comes before /home/u/proj, so d in last place shows that its
  // arrival did not trigger another sort.
  std::vector<std::string> order;
  for (const auto& r : stage.rows()) order.push_back(r.session_id);
  // Sorted by project, then newest first, when the history page came; the desktop's row came later.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_TRUE(stage.selected());
  EXPECT_EQ(stage.selected()->session_id, "b");

  // Down to the footer and Enter asks for more history, unless a page is loading.
  EXPECT_EQ(stage.key(Key{.code = KeyCode::End}).kind, StageAction::Kind::None);
  EXPECT_TRUE(stage.footer_selected());
  EXPECT_EQ(stage.key(Key{.code = KeyCode::Enter}).kind, StageAction::Kind::None);  // the desktop's first page
  for (auto& s : stage.sources()) s.loading = false;
  EXPECT_EQ(stage.key(Key{.code = KeyCode::Enter}).kind, StageAction::Kind::MoreHistory);
  // One loading source is enough to hold back the request, even though the other is idle.
  stage.sources()[0].loading = true;
  EXPECT_EQ(stage.key(Key{.code = KeyCode::Enter}).kind, StageAction::Kind::None);
  stage.key(Key{.code = KeyCode::Home});
  const auto open = stage.key(Key{.code = KeyCode::Enter});
  ASSERT_EQ(open.kind, StageAction::Kind::Open);
  EXPECT_EQ(open.open->session_id, "a");

  // A filter with no rows selects the footer; g three times comes back to Project grouping.
  stage.key(Key{.code = KeyCode::Tab});
  // Two steps lead from filter 0 through 1 to 2, Working. Row a needs input and is hidden there,
  // so the selection moves to d, whose Goal activity counts as work.
  stage.key(Key{.code = KeyCode::Tab});
  EXPECT_EQ(stage.filter(), 2);
  EXPECT_EQ(stage.selected()->session_id, "d");
  stage.key(Key{.code = KeyCode::BackTab});
  // Tab with modifier 1 steps backwards just as BackTab does, taking the filter from 1 to 0.
  stage.key(Key{.code = KeyCode::Tab, .modifiers = 1});
  EXPECT_EQ(stage.filter(), 0);
  for (int i = 0; i < 3; ++i) stage.key(Key{.code = KeyCode::Char, .ch = 'g'});
  EXPECT_EQ(stage.group(), 0);
  EXPECT_EQ(stage.key(Key{.code = KeyCode::Right}).kind, StageAction::Kind::Close);
  EXPECT_EQ(stage.key(Key{.code = KeyCode::Char, .ch = 'c', .modifiers = 4}).kind, StageAction::Kind::Close);
}

TEST(Stage, SupersededAndUnreachableSources) {
  Stage stage = filled();
  // The daemon's version is part of its identity, so 2.0 is a different source from 1.0 and the
  // old daemon's rows must go.
  stage.catalog_result(
      CatalogResult{.sources = {CatalogSource{.source = Reach{reach::Daemon{"2.0"}}, .reachable = true}},
                    .errors = {"one", "two"}},
      std::nullopt);
  for (const auto& r : stage.rows()) EXPECT_FALSE(r.source == kDaemon) << r.session_id;
  EXPECT_EQ(stage.notice(), "one \u00b7 two");
  // The desktop source was not covered: its history can be retried when it returns.
  bool found = false;
  for (const auto& s : stage.sources())
    if (s.source == kDesktop) {
      found = true;
      EXPECT_FALSE(s.available);
      EXPECT_EQ(s.message, "A session source is unavailable \u00b7 retry history when it returns");
    }
  // Without this check the loop would also pass if the desktop's state had been dropped
  // altogether.
  EXPECT_TRUE(found);
  stage.catalog_result(CatalogResult{.sources = {CatalogSource{.source = kDesktop, .reachable = false}}}, std::nullopt);
  EXPECT_EQ(stage.notice(), "Connection unavailable \u00b7 retrying\u2026 \u00b7 esc/\u2192 back");
}

// A later pass that carries no history page keeps what an earlier pass left for the same source
// (for a desktop server: the same socket path, compared component by component); a source of
// another key starts with nothing of it.
TEST(Stage, ALaterPassKeepsTheStateOfTheSameSource) {
  Stage stage = filled();
  // Asks for the requests afresh on every call, so it reflects the latest pass. The match is
  // copied out because the vector it sits in ends with the call.
  auto request_of = [&](const Reach& source) {
    const auto requests = stage.page_requests();
    auto it = std::find_if(requests.begin(), requests.end(), [&](const PageRequest& r) { return r.source == source; });
    return it == requests.end() ? std::nullopt : std::optional(*it);
  };
  // Leaves the desktop with a cursor of its own and does not mention the daemon, whose "next" must
  // survive this pass too.
  stage.catalog_result(
      CatalogResult{.sources = {CatalogSource{
                        .source = kDesktop, .reachable = true, .page = HistoryPage{.next_cursor = "desk-2"}}}},
      std::nullopt);
  // Joined from components instead of written as one string, so equality has to hold for the path
  // and not merely for identical construction.
  const Reach same_desktop{reach::Desktop{std::filesystem::path("/Apps") / "Desk" / "server.sock"}};
  stage.catalog_result(CatalogResult{.sources = {CatalogSource{.source = kDaemon, .reachable = true},
                                                 CatalogSource{.source = same_desktop, .reachable = true}}},
                       std::nullopt);
  ASSERT_TRUE(request_of(kDaemon));
  EXPECT_EQ(request_of(kDaemon)->cursor, "next");
  ASSERT_TRUE(request_of(same_desktop));
  EXPECT_EQ(request_of(same_desktop)->cursor, "desk-2");
  // The earlier page ended the loading state, and a pass without a page must not start it again.
  EXPECT_FALSE(request_of(same_desktop)->loading);

  // A different socket path replaces the earlier desktop, whose request disappears. The new one
  // begins with no cursor and a first page still loading, while the daemon keeps its place
  // although this pass leaves it out.
  const Reach other_desktop{reach::Desktop{"/Apps/Other/server.sock"}};
  stage.catalog_result(CatalogResult{.sources = {CatalogSource{.source = other_desktop, .reachable = true}}},
                       std::nullopt);
  EXPECT_FALSE(request_of(kDesktop));
  ASSERT_TRUE(request_of(other_desktop));
  EXPECT_EQ(request_of(other_desktop)->cursor, std::nullopt);
  EXPECT_TRUE(request_of(other_desktop)->loading);
  EXPECT_EQ(request_of(kDaemon)->cursor, "next");
}

TEST(Stage, Screens) {
  Stage empty;
  Buffer none(Rect{0, 0, 60, 12});
  empty.render(none.area(), none, std::nullopt);
  EXPECT_NE(screen(none).find("Loading sessions\u2026"), std::string::npos);

  // These widths lie on either side of the point where the details panel appears. Each gets a new
  // stage because render is not const and could carry state into the next drawing.
  for (uint16_t width : {119, 120}) {
    Stage stage = filled();
    Buffer b(Rect{0, 0, width, 16});
    stage.render(b.area(), b, SessionRef{"b", kDaemon});
    EXPECT_EQ(screen(b).find("Session details") != std::string::npos, width == 120) << width;
    if (width == 120) {
      // The fixed clock keeps the ages in the golden text stable: 30 s is 30s, 90 s is 1m, 4000 s
      // is 1h and 7200 s is 2h.
      EXPECT_TRUE(dovek_testing::matches_golden("dovek-tui/testdata/stage_120.txt", screen(b)));
    }
  }
  Stage narrow = filled();
  // At 47 columns the table has to do without its "Updated" column.
  Buffer b(Rect{0, 0, 47, 16});
  narrow.render(b.area(), b, std::nullopt);
  EXPECT_EQ(screen(b).find("Updated"), std::string::npos);
}

}  // namespace

}  // namespace dovek_tui::stage
