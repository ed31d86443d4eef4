/*
 * Runs the snapshot as a task against a scripted server and checks both the raw halves and the
 * stage's view of them. Each test starts the operation, answers its requests from the test thread,
 * then waits for the result. The wait has to come after the answers, or the fetches would only run
 * into their time bound.
 */
#include "dovek-chat/session/catalog.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "dovek-chat/session/session_testing.h"

namespace dovek_chat::session::catalog {
namespace {

using namespace std::chrono_literals;
using dovek_chat::session::session_testing::Harness;
namespace v1 = dovek_protocol::v1;

const dovek_tui::server_session::Reach kDaemon = dovek_tui::server_session::reach::Daemon{"0.1.116"};

// Builds a listed session whose text fields derive from its id, so "s0" gives "title s0" and
// "latest s0" and a mix-up between sessions shows.
v1::LiveSessionSummary live(std::string session, std::string model) {
  v1::LiveSessionSummary s;
  auto& t = s.thread.emplace(dovek_chat::session::session_testing::info("t-" + session, session));
  t.settings.emplace().model = std::move(model);
  s.title = "title " + session;
  s.preview = "latest " + session;
  s.work = {dovek_protocol::v1::WorkKind::Approval};
  s.recency_at_unix_ms = 1'700'000'000'000;
  return s;
}

struct CatalogTest : ::testing::Test {
  Harness h;
  std::optional<dovek_async::TaskHandle<Snapshot>> op;

  void start(std::vector<dovek_tui::stage::PageRequest> requests, std::chrono::steady_clock::duration timeout = 5s) {
    op.emplace(dovek_async::spawn(h.rt.executor(), snapshot(Source{kDaemon, *h.client}, std::move(requests), timeout)));
  }
  // Answers the live listing with pages whose cursors are `cursors` (none ends it), and a saved
  // page when one is asked for; returns the cursors the saved-page requests carried.
  std::vector<std::optional<std::string>> serve(std::vector<std::optional<std::string>> cursors, bool saved = false,
                                                std::vector<std::optional<std::string>>* afters = nullptr) {
    std::vector<std::optional<std::string>> befores;
    size_t page = 0;
    // The live and saved requests may arrive in either order, so the loop picks the reply by
    // request kind and goes on until the cursors are used up and, if expected, one saved page was
    // asked for.
    while (page < cursors.size() || (saved && befores.empty())) {
      auto r = h.request();
      if (!r) break;
      v1::Response reply;
      if (const auto* l = r->live_sessions_request()) {
        if (afters) afters->push_back(l->after);
        auto& p = reply.set_live_sessions_response();
        p.sessions.push_back(live("s" + std::to_string(page), "m" + std::to_string(page)));
        // With cursors "c1" and none, page 0 holds "s0" and points to "c1", and page 1 holds "s1"
        // and ends the list.
        p.next_cursor = cursors[page++];
      } else if (const auto* s = r->session_list_request()) {
        befores.push_back(s->before);
        auto& p = reply.set_session_list_response();
        v1::SessionSummary saved;
        saved.session_id = "old";
        saved.cwd = "/old";
        saved.model = "mo";
        saved.updated_at_unix_ms = 5;
        p.sessions.push_back(saved);
        p.next_cursor = "older";
      }
      h.reply(r->id, std::move(reply));
    }
    return befores;
  }
};

TEST_F(CatalogTest, AllLivePagesAndTheFirstSavedPageOfANewSource) {
  start({});
  std::vector<std::optional<std::string>> afters;
  auto befores = serve({"c1", std::nullopt}, /*saved=*/true, &afters);
  auto snap = op->wait();
  // The first live request carries no cursor; the second repeats the one from the first reply.
  EXPECT_EQ(afters, (std::vector<std::optional<std::string>>{std::nullopt, "c1"}));
  EXPECT_EQ(befores, (std::vector<std::optional<std::string>>{std::nullopt}));
  ASSERT_TRUE(snap.live);
  EXPECT_EQ(snap.live->size(), 2u);

  auto source = catalog_source(snap);
  EXPECT_TRUE(source.reachable);
  ASSERT_EQ(source.sessions.size(), 2u);
  EXPECT_EQ(source.sessions[0].session_id, "s0");
  EXPECT_EQ(source.sessions[0].model, "m0");
  EXPECT_EQ(source.sessions[0].project, "/work");
  EXPECT_EQ(source.sessions[0].latest_message, "latest s0");
  EXPECT_EQ(source.sessions[0].activity,
            (std::vector<dovek_protocol::v1::WorkKind>{dovek_protocol::v1::WorkKind::Approval}));
  EXPECT_EQ(source.sessions[0].updated_at_ms, 1'700'000'000'000);
  ASSERT_TRUE(source.page);
  EXPECT_FALSE(source.page->failed);
  ASSERT_EQ(source.page->sessions.size(), 1u);
  EXPECT_EQ(source.page->sessions[0].session_id, "old");
  EXPECT_EQ(source.page->next_cursor, "older");
}

TEST_F(CatalogTest, AKnownSourceFetchesItsPageOnlyWhenItWantsIt) {
  struct Case {
    bool wanted;
    std::optional<std::string> cursor;
  };
  // The cases are a source that wants nothing although it has a cursor, one that wants the page
  // after "c9", and one that wants its first page.
  for (const Case& c : {Case{false, "c9"}, Case{true, "c9"}, Case{true, std::nullopt}}) {
    // The first request belongs to another source and is loading. If it were picked by mistake,
    // the idle case would fetch a page and the others would send the cursor "other".
    start({dovek_tui::stage::PageRequest{
               .cursor = "other", .source = dovek_tui::server_session::reach::TerminalOnly{"x"}, .loading = true},
           dovek_tui::stage::PageRequest{.cursor = c.cursor, .source = kDaemon, .loading = c.wanted}});
    auto befores = serve({std::nullopt}, c.wanted);
    auto snap = op->wait();
    ASSERT_TRUE(snap.request);
    EXPECT_EQ(snap.page_wanted, c.wanted);
    auto source = catalog_source(snap);
    EXPECT_TRUE(source.reachable);
    if (!c.wanted) {
      EXPECT_TRUE(befores.empty());
      // Settling first gives a stray saved-page request time to reach the server before the check
      // that none did.
      dovek_client::client_testing::settle();
      EXPECT_FALSE(h.server->take_ready());
      EXPECT_FALSE(source.page);
    } else {
      EXPECT_EQ(befores, (std::vector<std::optional<std::string>>{c.cursor}));
      ASSERT_TRUE(source.page);
      EXPECT_FALSE(source.page->failed);
    }
  }
}

TEST_F(CatalogTest, ARepeatedCursorMakesTheLiveHalfAbsent) {
  start({dovek_tui::stage::PageRequest{.source = kDaemon, .loading = false}});
  // The first reply's "same" is compared with no cursor and accepted; the second request carries
  // it, and the reply repeats it. The two sessions received by then are dropped with the list.
  serve({"same", "same"});
  auto snap = op->wait();
  EXPECT_FALSE(snap.live);
  EXPECT_FALSE(catalog_source(snap).reachable);
}

TEST_F(CatalogTest, ASourceThatNeverAnswersIsUnavailableAfterTheBound) {
  start({}, 200ms);
  auto started = std::chrono::steady_clock::now();
  auto snap = op->wait();
  // The limit sits well above the 200 ms bound but no higher than the default of 3 s, so a
  // snapshot that ignored the given bound would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(snap.live);
  EXPECT_FALSE(snap.page);
  auto source = catalog_source(snap);
  EXPECT_FALSE(source.reachable);
  // No request was passed, so the source counts as new and its page as wanted; its absence is
  // therefore a failed page and not a missing one.
  ASSERT_TRUE(source.page);
  EXPECT_TRUE(source.page->failed);
}

}  // namespace
}  // namespace dovek_chat::session::catalog
