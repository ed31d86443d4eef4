/*
 * Checks the session rows, the paging, starting and opening of sessions, and the rename requests
 * against the in-process fake daemon. Most tests spawn the coroutine, take the request it sent,
 * reply under that request's id and only then wait for the result; waiting earlier would block, as
 * the coroutine is itself waiting for the reply. Table-driven tests that talk to the daemon build
 * a Harness for each case, so no session state or queued frame passes from one case to the next.
 */
#include "dovek-chat/session/sessions.h"

#include <gtest/gtest.h>

#include "async/task.h"
#include "dovek-chat/app/rename/rename_dialog.h"
#include "dovek-chat/app/rename/rename_host.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/session_testing.h"
#include "dovek-tui/display/settings.h"

namespace dovek_chat::session::sessions {
namespace {

using dovek_chat::session::session_testing::Harness;
namespace v1 = dovek_protocol::v1;
using namespace std::chrono;

// The id and the time are what the tests vary; leaving out the title gives the empty one that row
// turns into none.
v1::SessionSummary summary(std::string id, int64_t at, std::string title = {}) {
  v1::SessionSummary s;
  s.session_id = std::move(id);
  s.cwd = "/work";
  s.created_at = at;
  s.title = std::move(title);
  return s;
}

TEST(SessionRows, TimeWithinTheYearsAndTitle) {
  const int64_t first = sys_seconds{sys_days{year{-9999} / January / 1}}.time_since_epoch().count();
  // Derived as one second before year 10000, a different route from the one row takes to its upper
  // bound, so a slip in either shows up as a mismatch.
  const int64_t last = sys_seconds{sys_days{year{10000} / January / 1}}.time_since_epoch().count() - 1;
  struct Case {
    int64_t at;
    bool row;
  };
  // Each bound is tried together with the second just outside it, which catches an off-by-one in
  // the comparisons; the int64_t extremes show that far values are refused too.
  for (auto [at, want] : {Case{0, true}, Case{1'700'000'000, true}, Case{first, true}, Case{first - 1, false},
                          Case{last, true}, Case{last + 1, false}, Case{INT64_MIN, false}, Case{INT64_MAX, false}}) {
    auto r = row(summary("s1", at));
    EXPECT_EQ(r.has_value(), want) << at;
    if (r) {
      // The time must come through unchanged to the second, not merely be accepted.
      EXPECT_EQ(r->time.time_since_epoch().count(), at);
    }
  }
  EXPECT_EQ(row(summary("s1", 0))->title, std::nullopt);
  EXPECT_EQ(row(summary("s1", 0, "Parser"))->title, "Parser");
}

TEST(SessionRows, NewSessionCarriesTheSettingsOver) {
  dovek_tui::display::settings::SessionSettings native;
  native.model = "m1";
  native.provider = "velmora";
  // The enums are set from raw numbers and checked by name below, so the test also pins the
  // numbering: effort 4 has to be Medium, speed 2 Fast, mode 2 Plan and profile 2 Ask.
  native.effort = v1::Effort{4};
  native.speed = v1::Speed{2};
  native.mode = v1::SessionMode{2};
  native.profile = v1::SessionProfile{2};
  native.backend = v1::Backend{0};
  auto r = thread_start(native);
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(r.provider, "velmora");
  ASSERT_TRUE(r.effort);
  EXPECT_EQ(r.effort->effort, v1::Effort::Medium);
  EXPECT_EQ(r.speed, v1::Speed::Fast);
  EXPECT_EQ(r.mode, v1::SessionMode::Plan);
  EXPECT_EQ(r.profile, v1::SessionProfile::Ask);
  EXPECT_EQ(r.backend, v1::Backend::Velmora);
  EXPECT_TRUE(r.settings_carried_over);
  // The folder is left open on purpose of the call order: start_new fills it from the ready
  // session when the request has none.
  EXPECT_FALSE(r.cwd || r.permission_mode || r.unattended);
  native.effort.reset();
  // Two levels are checked: the outer effort is present even with nothing chosen, and the inner
  // one is empty. Dropping the outer one would make "none chosen" look like "not sent".
  ASSERT_TRUE(thread_start(native).effort);
  EXPECT_EQ(thread_start(native).effort->effort, std::nullopt);

  // An external agent's session: only the model and the backend kind.
  auto external = native;
  // The copy was made after the effort was reset, yet the check on r.effort below still tells the
  // paths apart, because the native path fills the outer field even then.
  external.backend = v1::Backend{3};
  r = thread_start(external);
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(r.backend, v1::Backend::Pi);
  EXPECT_FALSE(r.provider || r.speed || r.effort || r.cwd || r.permission_mode);
  EXPECT_EQ(r.mode, v1::SessionMode::Unspecified);
  EXPECT_EQ(r.profile, v1::SessionProfile::Unspecified);
  EXPECT_FALSE(r.settings_carried_over || r.unattended);

  // A backend number this program does not know is no external agent: the settings go over, to
  // this program's engine.
  auto unknown = native;
  unknown.backend = v1::Backend{9};
  r = thread_start(unknown);
  EXPECT_EQ(r.provider, "velmora");
  EXPECT_EQ(r.mode, v1::SessionMode::Plan);
  EXPECT_EQ(r.backend, v1::Backend::Velmora);
  EXPECT_TRUE(r.settings_carried_over);
}

TEST(SessionRows, StartNewMovesTheSessionOrSaysWhy) {
  {
    Harness h;
    // Spawned rather than waited for, since the test has to play the server while the call is
    // under way.
    auto op = dovek_async::spawn(h.rt.executor(), start_new(*h.session, v1::ThreadStartRequest{}));
    auto r = h.request();
    ASSERT_TRUE(r && r->thread_start_request());
    EXPECT_EQ(r->thread_start_request()->cwd, "/work");  // the ready session's folder
    v1::Response reply;
    // The reply names another thread and another session than the harness started with (t1 and
    // s1), so the move is visible in session_id() afterwards.
    reply.set_thread_info() = dovek_chat::session::session_testing::info("t2", "s2");
    h.reply(r->id, std::move(reply));
    EXPECT_TRUE(op.wait());
    EXPECT_EQ(h.session->session_id(), "s2");
  }
  {
    Harness h;
    v1::ThreadStartRequest there;
    there.cwd = "/elsewhere";
    auto op = dovek_async::spawn(h.rt.executor(), start_new(*h.session, there));
    auto r = h.request();
    ASSERT_TRUE(r && r->thread_start_request());
    EXPECT_EQ(r->thread_start_request()->cwd, "/elsewhere");
    v1::Response reply;
    // An acceptance is a successful reply without thread info. It must give the error text and
    // leave the session on s1.
    reply.set_accepted();
    h.reply(r->id, std::move(reply));
    auto got = op.wait();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "The Dovek server did not start a new session");
    EXPECT_EQ(h.session->session_id(), "s1");
  }
}

TEST(SessionRows, OwnRowFollowsTheCursorToItsPage) {
  Harness h;
  auto op = dovek_async::spawn(h.rt.executor(), own_row(*h.session));
  // What each request has to carry: the first asks without a cursor and is answered with c1, the
  // second asks with c1 and is answered with c2, the third asks with c2.
  const std::optional<std::string> befores[] = {std::nullopt, "c1", "c2"};
  for (size_t page = 0; page < 3; ++page) {
    auto r = h.request();
    ASSERT_TRUE(r && r->session_list_request()) << page;
    EXPECT_EQ(r->session_list_request()->before, befores[page]);
    v1::Response reply;
    auto& listed = reply.set_session_list_response();
    // A session that is not the harness's own comes first on every page, so finding s1 takes a
    // comparison of ids and not just the first entry.
    listed.sessions.push_back(summary("other-" + std::to_string(page), 10));
    if (page < 2) listed.next_cursor = "c" + std::to_string(page + 1);
    if (page == 2) listed.sessions.push_back(summary("s1", 20, "Mine"));
    h.reply(r->id, std::move(reply));
  }
  auto got = op.wait();
  // The first test is for a call that succeeded, the second for a row that was found; both must
  // hold before the row is read.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->session_id, "s1");
  EXPECT_EQ((*got)->title, "Mine");
}

// A server whose next cursor comes back to one already asked for is not asked again: the session
// is then not found, after one request per cursor.
TEST(SessionRows, OwnRowStopsWhenTheServerRepeatsACursor) {
  // For c1, c1 the requests carry no cursor and then c1, and the second answer ends the search
  // after two. For c1, c2, c1 it ends after three.
  for (const auto& cursors : {std::vector<std::string>{"c1", "c1"}, std::vector<std::string>{"c1", "c2", "c1"}}) {
    Harness h;
    auto op = dovek_async::spawn(h.rt.executor(), own_row(*h.session));
    for (size_t page = 0; page < cursors.size(); ++page) {
      auto r = h.request();
      ASSERT_TRUE(r && r->session_list_request()) << page;
      v1::Response reply;
      auto& listed = reply.set_session_list_response();
      listed.sessions.push_back(summary("other-" + std::to_string(page), 10));
      listed.next_cursor = cursors[page];
      h.reply(r->id, std::move(reply));
    }
    // Gives the coroutine a moment to send a further request; looking at once could miss one that
    // is just being sent.
    dovek_client::client_testing::settle();
    if (h.server->take_ready()) {
      ADD_FAILURE() << "a page was asked for again";
      // An extra request that nobody answers would keep op.wait() below from returning, so the
      // connection is ended once the failure is recorded.
      h.server->hang_up();
    }
    auto got = op.wait();
    ASSERT_TRUE(got);
    // Giving up on a repeated cursor counts as "not found", not as an error.
    EXPECT_FALSE(got->has_value());
  }
}

// Every page is gathered in order up to the last one, or up to a next cursor that was asked for
// already, which is not asked for again.
TEST(SessionRows, ListAllGathersThePagesOnce) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> cursors;  // each page's next cursor
  };
  const Case cases[] = {
      {"to the last page", {"c1", "c2", std::nullopt}},
      {"a cursor repeated", {"c1", "c1"}},
      {"cursors in a cycle", {"c1", "c2", "c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // list_all takes the client alone, so unlike own_row it does not wait for the session to be
    // ready.
    auto op = dovek_async::spawn(h.rt.executor(), list_all(*h.client));
    std::vector<std::string> want;
    for (size_t page = 0; page < c.cursors.size(); ++page) {
      auto r = h.request();
      ASSERT_TRUE(r && r->session_list_request()) << page;
      v1::Response reply;
      auto& listed = reply.set_session_list_response();
      // One session per page, numbered by the page: a page lost, gathered twice or put out of
      // order makes the final comparison of ids differ.
      want.push_back("s-" + std::to_string(page));
      listed.sessions.push_back(summary(want.back(), 10));
      listed.next_cursor = c.cursors[page];
      h.reply(r->id, std::move(reply));
    }
    dovek_client::client_testing::settle();
    if (h.server->take_ready()) {
      ADD_FAILURE() << "a page was asked for again";
      h.server->hang_up();
    }
    auto got = op.wait();
    // A repeated cursor still gives a successful result holding what was gathered, including the
    // page that carried the repeat.
    ASSERT_TRUE(got);
    std::vector<std::string> ids;
    for (const auto& s : *got) ids.push_back(s.session_id);
    EXPECT_EQ(ids, want);
  }
}

TEST(SessionRows, OwnRowNotFoundOrFailed) {
  struct Case {
    const char* name;
    std::function<void(v1::Response&)> answer;
    std::expected<bool, std::string> want;  // found
  };
  // The first two cases both end in a successful none, though for different reasons: the id is
  // absent, or it is found and row refuses its time. Only the reply of the wrong kind is an error.
  const Case cases[] = {
      {"not listed", [](v1::Response& r) { r.set_session_list_response().sessions = {summary("other", 1)}; }, false},
      {"listed with a time out of range",
       [](v1::Response& r) { r.set_session_list_response().sessions = {summary("s1", INT64_MAX)}; }, false},
      {"something else", [](v1::Response& r) { r.set_accepted(); },
       std::unexpected(std::string("The Dovek server did not list the sessions"))},
  };
  for (const auto& c : cases) {
    Harness h;
    auto op = dovek_async::spawn(h.rt.executor(), own_row(*h.session));
    auto r = h.request();
    ASSERT_TRUE(r && r->session_list_request()) << c.name;
    v1::Response reply;
    c.answer(reply);
    h.reply(r->id, std::move(reply));
    auto got = op.wait();
    // Has to be an ASSERT: the branches below read *c.want or c.want.error(), which is valid only
    // when both sides agree on success or failure.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->has_value(), *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().message, c.want.error()) << c.name;
    }
  }
}

TEST(SessionRows, OpenLeavesTheSessionToSwitchTo) {
  Harness h;
  // No opener has been set on the harness's session yet, so the call fails without a frame to the
  // daemon.
  auto got = dovek_chat::session::session_testing::wait_for(h, open_saved(*h.session, "s9"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "This session cannot open another one");

  std::vector<std::string> asked;
  // The opener captures this by reference, so assigning it later changes how the following opens
  // are answered without setting another opener.
  std::optional<OpenError> refuse;
  h.session->set_opener([&](OpenRequest r) -> dovek_async::Async<std::expected<OpenedSession, OpenError>> {
    asked.push_back(r.session_id);
    if (refuse) co_return std::unexpected(*refuse);
    co_return OpenedSession{
        .session_id = r.session_id, .thread_id = "t-" + r.session_id, .cwd = "/w", .settings = {}, .ids = {}};
  });
  ASSERT_TRUE(dovek_chat::session::session_testing::wait_for(h, open_saved(*h.session, "s8")));
  ASSERT_TRUE(dovek_chat::session::session_testing::wait_for(h, open_saved(*h.session, "s9")));
  EXPECT_EQ(asked, (std::vector<std::string>{"s8", "s9"}));
  // The second open replaced the first that nobody took.
  auto pending = h.session->take_pending_switch();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->session_id, "s9");
  // Taking the pending switch also clears it, so the interface cannot switch twice for one open.
  EXPECT_FALSE(h.session->take_pending_switch());

  // A plain string is a reason for the log; the user gets the fixed text instead, as the check
  // shows.
  refuse = OpenError(std::string("no route to that server"));
  got = dovek_chat::session::session_testing::wait_for(h, open_saved(*h.session, "s7"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "The Dovek server could not open that session.");
  refuse = OpenError(dovek_client::ClientError::server("session not found", 5));
  got = dovek_chat::session::session_testing::wait_for(h, open_saved(*h.session, "s7"));
  ASSERT_FALSE(got);
  // Compared with from_client's own output, so the test holds whatever wording that function
  // chooses.
  EXPECT_EQ(got.error().message, ServerTurnError::from_client(std::get<dovek_client::ClientError>(*refuse)).message);
  // Neither refusal may leave a switch behind.
  EXPECT_FALSE(h.session->take_pending_switch());
}

TEST(RenameRequests, TitlesRefusedBeforeAnyRequest) {
  // One character over the limit of 120, a line break, a tab, only blanks, and nothing at all.
  for (std::string title :
       {std::string(121, 'x'), std::string("two\nlines"), std::string("a\ttab"), std::string("   "), std::string()}) {
    Harness h;
    auto got = dovek_chat::session::session_testing::wait_for(
        h, app::rename::rename_host::request_rename(*h.session, "s1", title));
    EXPECT_EQ(got, std::unexpected(std::string(app::rename::rename_dialog::kInvalidTitle))) << title;
    // The call has already finished here, so a request it had sent would be waiting; none may be.
    EXPECT_FALSE(h.server->take_ready()) << title;
  }
}

TEST(RenameRequests, RepliesOfTheServer) {
  struct Case {
    const char* name;
    std::string title;
    std::function<void(v1::Response&)> answer;
    std::expected<std::string, std::string> want;
  };
  // 123 characters as typed, 120 once the blanks are gone: it passes only if the length is
  // measured after trimming.
  const std::string long_title = "  " + std::string(120, 'y') + " ";
  const Case cases[] = {
      {"saved as the server says", "  New title ",
       [](v1::Response& r) {
         // The saved title differs from the one asked for, and the result must be the server's.
         r.set_session_update_response() = {"s1", "New title (1)", false, false};
       },
       "New title (1)"},
      {"120 characters after trimming", long_title,
       [](v1::Response& r) {
         r.set_session_update_response() = {"s1", std::string(120, 'y'), false, false};
       },
       std::string(120, 'y')},
      {"another session", "T",
       [](v1::Response& r) {
         // A reply about a session other than the one renamed counts as no rename, even though the
         // title matches.
         r.set_session_update_response() = {"s2", "T", false, false};
       },
       std::unexpected(std::string("The Dovek server did not rename the session"))},
      {"no title back", "T",
       [](v1::Response& r) {
         r.set_session_update_response() = {"s1", std::nullopt, false, false};
       },
       std::unexpected(std::string("The Dovek server did not return the saved title"))},
      {"something else", "T", [](v1::Response& r) { r.set_accepted(); },
       std::unexpected(std::string("The Dovek server did not rename the session"))},
  };
  for (const auto& c : cases) {
    Harness h;
    auto op = dovek_async::spawn(h.rt.executor(), app::rename::rename_host::request_rename(*h.session, "s1", c.title));
    auto r = h.request();
    ASSERT_TRUE(r && r->session_change_request()) << c.name;
    EXPECT_EQ(r->session_change_request()->session_id, "s1");
    ASSERT_TRUE(r->session_change_request()->title()) << c.name;
    // For "  New title " this first drops the two leading blanks; the last non-blank is then at
    // index 8, so nine characters stay. A title of blanks alone would make substr throw, so the
    // cases must not hold one.
    auto trimmed = c.title.substr(c.title.find_first_not_of(' '));
    trimmed = trimmed.substr(0, trimmed.find_last_not_of(' ') + 1);
    EXPECT_EQ(*r->session_change_request()->title(), trimmed) << c.name;
    v1::Response reply;
    c.answer(reply);
    h.reply(r->id, std::move(reply));
    EXPECT_EQ(op.wait(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace dovek_chat::session::sessions
