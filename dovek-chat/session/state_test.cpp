/*
 * Tests the session's shared state and what is built on it: the sentences errors turn into, the
 * tools and settings mirrors, the page-by-page reading of shortened tool results and the prompt
 * suggestion. The harness supplies a session, a client and a server side the test plays: it takes
 * the next request, replies under that request's id and looks at the events that came out. Taking
 * the events empties the queue, so counts refer to what happened since the previous look. State
 * that running tasks use is changed through on_loop, because it belongs to the session's loop.
 */
#include "dovek-chat/session/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-chat/session/results.h"
#include "dovek-chat/session/session_testing.h"

namespace dovek_chat::session {
namespace {

using dovek_chat::session::session_testing::Harness;
namespace v1 = dovek_protocol::v1;
using dovek_client::ClientError;

TEST(ServerTurnError, SaysWhatEachClientErrorMeans) {
  struct Case {
    ClientError error;
    std::string text;
  };
  // Of the two server errors, code 6 hides its text behind the general sentence while code 5 shows
  // it. The last case takes its expected text from the error itself, since no fixed sentence
  // replaces it.
  const Case cases[] = {
      {ClientError::server("no such thread", 5), "no such thread"},
      {ClientError::server("boom", 6), "The Dovek server could not do that; try again."},
      {ClientError::transport("broken pipe"), "The connection to the Dovek server was lost."},
      {ClientError::closed(), "The connection to the Dovek server was lost."},
      {ClientError::unreadable(), "The Dovek server could not do that; try again."},
      {ClientError::too_large(), ClientError::too_large().to_string()},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerTurnError::from_client(c.error).message, c.text) << c.text;
}

TEST(Failure, BecomesTheErrorTheUserSees) {
  const std::string desktop(kDesktopSignIn);
  EXPECT_EQ(into_error(Failure::from_reason("x", v1::TurnFailureReason::SignIn), false),
            TurnError(SignInRequired{"x", true}));
  EXPECT_EQ(into_error(Failure::from_reason("x", v1::TurnFailureReason::SignInMessageKept), false),
            TurnError(SignInRequired{"x", false}));
  // A reason other than the two sign-in ones, here 7, counts as an ordinary failure and keeps its
  // text.
  EXPECT_EQ(into_error(Failure::from_reason("x", v1::TurnFailureReason{7}), false), TurnError(ServerTurnError{"x"}));
  // Under the desktop application both sign-in reasons give way to one fixed sentence, and the
  // failure's own text x is dropped.
  EXPECT_EQ(into_error(Failure::from_reason("x", v1::TurnFailureReason::SignIn), true),
            TurnError(ServerTurnError{desktop}));
  EXPECT_EQ(into_error(Failure::from_reason("x", v1::TurnFailureReason::SignInMessageKept), true),
            TurnError(ServerTurnError{desktop}));
  EXPECT_EQ(into_error(Failure::from_reason("x", v1::TurnFailureReason::Unspecified), true),
            TurnError(ServerTurnError{"x"}));
}

TEST(Reach, Displays) {
  EXPECT_EQ(dovek_tui::server_session::display(dovek_tui::server_session::reach::Daemon{"0.1.116"}),
            "Dovek daemon v0.1.116");
  // The word in parentheses is the name of the directory that holds the socket. A bare file name
  // has no such directory, which leaves the parentheses empty in the case after this.
  EXPECT_EQ(dovek_tui::server_session::display(
                dovek_tui::server_session::reach::Desktop{"/home/u/.velmora/desktop/production/runtime.sock"}),
            "Desktop (production)");
  EXPECT_EQ(dovek_tui::server_session::display(dovek_tui::server_session::reach::DesktopStaging{"runtime.sock"}),
            "Desktop ()");
  EXPECT_EQ(dovek_tui::server_session::display(dovek_tui::server_session::reach::TerminalOnly{"the daemon is stopped"}),
            "this terminal only (the daemon is stopped)");
}

TEST(ServerSessionState, SessionIdAndReachOnlyWhileReady) {
  Harness h(/*desktop=*/false, /*ready=*/false);
  EXPECT_FALSE(h.session->session_id());
  EXPECT_FALSE(h.session->reach());
  h.session->moved_to(*h.client, dovek_chat::session::session_testing::info("t1", "s1"),
                      dovek_tui::server_session::reach::Daemon{"1"});
  EXPECT_EQ(h.session->session_id(), "s1");
  EXPECT_EQ(h.session->reach(), dovek_tui::server_session::Reach(dovek_tui::server_session::reach::Daemon{"1"}));
  EXPECT_EQ(h.session->ended("gone"), "gone");
  EXPECT_FALSE(h.session->session_id());
  EXPECT_FALSE(h.session->reach());
  auto ready = dovek_chat::session::session_testing::wait_for(h, h.session->wait_ready());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message, "gone");
}

TEST(ServerSessionState, AMoveToTheSameThreadKeepsTheViewerToken) {
  Harness h(/*desktop=*/false, /*ready=*/false);
  auto with_token = dovek_chat::session::session_testing::info("t1");
  with_token.viewer_token = "v";
  h.session->moved_to(*h.client, with_token, dovek_tui::server_session::reach::Daemon{"1"});
  // This record carries no token. Since it names the thread the session is already on, the token
  // from the previous record must survive the replacement.
  h.session->moved_to(*h.client, dovek_chat::session::session_testing::info("t1"),
                      dovek_tui::server_session::reach::Daemon{"1"});
  auto token = [&] {
    // Reads the watched value in place and returns a copy of the token; std::get throws if the
    // session is not ready at that point.
    return h.session->ready().with([](const Readiness& r) { return std::get<Ready>(r).viewer_token; });
  };
  EXPECT_EQ(token(), "v");
  h.session->moved_to(*h.client, dovek_chat::session::session_testing::info("t2"),
                      dovek_tui::server_session::reach::Daemon{"1"});
  EXPECT_FALSE(token());
}

TEST(ServerSessionState, TurnIdsSentAgainAreTranslated) {
  Harness h;
  EXPECT_EQ(h.session->server_turn_id("a"), "a");
  h.session->sent_again("a", "b");
  EXPECT_EQ(h.session->server_turn_id("a"), "b");
  // Both calls name the original id a, so the second replaces the first translation; there is no
  // chain from b to c.
  h.session->sent_again("a", "c");
  EXPECT_EQ(h.session->server_turn_id("a"), "c");
}

TEST(ServerSessionState, WaitReadyWakesWhenTheSessionOpens) {
  Harness h(/*desktop=*/false, /*ready=*/false);
  auto waiting = dovek_async::spawn(h.rt.executor(), h.session->wait_ready());
  // Gives the spawned wait time to reach its suspension; without it the check below could pass
  // merely because the task had not started.
  dovek_client::client_testing::settle();
  EXPECT_FALSE(waiting.is_finished());
  // Readiness changes on the loop the waiter runs on. The new version wakes it, and it reads the
  // value again instead of being handed the record.
  h.on_loop([&] {
    h.session->moved_to(*h.client, dovek_chat::session::session_testing::info("t9"),
                        dovek_tui::server_session::reach::Daemon{"1"});
  });
  auto ready = waiting.wait();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->thread_id, "t9");
}

// Builds a tools record whose servers differ in name and status alone. The status is a number,
// which lets a test use one the dialog cannot show, such as 9; 1 is treated as fine and 3 as
// needing a login.
v1::ThreadTools tools_with(uint64_t revision, std::vector<std::pair<std::string, int32_t>> servers) {
  v1::ThreadTools t;
  t.revision = revision;
  auto& list = t.set_servers();
  for (auto& [name, status] : servers) {
    v1::McpServer s;
    s.name = name;
    s.status = v1::McpServerStatus{status};
    s.capability = v1::McpServerCapability::Generic;
    s.auth = v1::McpServerAuth::None;
    s.set_configured();
    s.set_stdio().program = "srv";
    list.servers.push_back(std::move(s));
  }
  return t;
}

size_t count_notices(const std::vector<app::event::AppEvent>& events) {
  size_t n = 0;
  for (const auto& e : events) n += std::holds_alternative<app::event::ToolNotice>(e);
  return n;
}

TEST(SharedTools, TakesOnlyNewerRecordsOfTheFollowedThread) {
  Harness h;
  const auto& tools = h.session->tools();
  tools.follow("t1");
  // Revision 2 for t1 is taken. The second record repeats 2 and so is not newer, and the third has
  // a higher number but belongs to another thread; both leave server a in place.
  tools.heard("t1", tools_with(2, {{"a", 1}}));
  tools.heard("t1", tools_with(2, {{"b", 1}}));
  tools.heard("other", tools_with(9, {{"c", 1}}));
  auto snap = h.session->mcp_dialog_snapshot();
  ASSERT_EQ(snap.servers.size(), 1u);
  EXPECT_EQ(snap.servers[0].name, "a");
  EXPECT_EQ(snap.status.kind, dovek_tui::server_session::tools::McpDialogStatusKind::Loaded);
  // Every update is told, taken or not.
  auto events = h.events(false);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_TRUE(std::holds_alternative<app::event::ToolsChanged>(e));
}

TEST(SharedTools, AnnouncesEachServerProblemOnce) {
  Harness h;
  const auto& tools = h.session->tools();
  tools.follow("t1");
  // Notices are not switched on yet, so the login problem passes without one. It is not marked as
  // told either: the same server gets its notice from the next record.
  tools.heard("t1", tools_with(1, {{"needs-login", 3}}));
  EXPECT_EQ(count_notices(h.events(false)), 0u);
  h.session->with_mcp_notices();
  tools.heard("t1", tools_with(2, {{"needs-login", 3}, {"fine", 1}}));
  auto events = h.events(false);
  ASSERT_EQ(count_notices(events), 1u);
  // The notice is expected ahead of the ToolsChanged event for the same record, hence index 0;
  // std::get would throw if the order were reversed.
  EXPECT_EQ(std::get<app::event::ToolNotice>(events[0]).text,
            "MCP server `needs-login` requires authentication; run `velmora mcp login needs-login`");
  tools.heard("t1", tools_with(3, {{"needs-login", 3}}));
  EXPECT_EQ(count_notices(h.events(false)), 0u);
  // Errors share one key: only the first is told.
  v1::ThreadTools failed;
  failed.revision = 4;
  failed.set_unavailable() = "first";
  tools.heard("t1", failed);
  failed.revision = 5;
  failed.set_unavailable() = "second";
  tools.heard("t1", failed);
  events = h.events(false);
  ASSERT_EQ(count_notices(events), 1u);
  EXPECT_EQ(std::get<app::event::ToolNotice>(events[0]).text, "first");
  // Announcing and showing are separate: the second error gave no notice, yet the dialog holds it,
  // since revision 5 is the newest record.
  auto snap = h.session->mcp_dialog_snapshot();
  EXPECT_EQ(snap.status, (dovek_tui::server_session::tools::McpDialogStatus{
                             dovek_tui::server_session::tools::McpDialogStatusKind::Failed, "second"}));
}

TEST(SharedTools, ASnapshotBeforeAnyRecordIsDiscovering) {
  Harness h(/*desktop=*/true);
  auto snap = h.session->mcp_dialog_snapshot();
  EXPECT_EQ(snap.status.kind, dovek_tui::server_session::tools::McpDialogStatusKind::Discovering);
  EXPECT_TRUE(snap.servers.empty());
  EXPECT_EQ(snap.hidden_servers + snap.hidden_connections, 0u);
  h.session->tools().follow("t1");
  // Three servers go in and three places are expected: one is listed, one counts among the hidden
  // servers and one among the hidden connections. Status 9 is a value the dialog cannot show, and
  // conn is managed through a plugin.
  auto record = tools_with(1, {{"shown", 1}, {"bad-status", 9}});
  v1::McpServer hidden;
  hidden.name = "conn";
  hidden.set_managed().plugins = {"p"};
  record.servers()->servers.push_back(hidden);
  h.session->tools().heard("t1", record);
  snap = h.session->mcp_dialog_snapshot();
  ASSERT_EQ(snap.servers.size(), 1u);
  EXPECT_TRUE(snap.servers[0].managed);
  EXPECT_EQ(snap.hidden_servers, 1u);
  EXPECT_EQ(snap.hidden_connections, 1u);
}

TEST(SharedSettings, HoldsTheFollowedThreadsNewestSettings) {
  Harness h;
  const auto& settings = h.session->settings();
  settings.follow("t1");
  v1::ThreadSettings s;
  s.model = "m1";
  s.revision = 3;
  s.speed = v1::Speed::Standard;
  s.mode = v1::SessionMode::Default;
  s.profile = v1::SessionProfile::Default;
  // Revision 3 becomes the held one. The next record fails on its lower revision 2, the one after
  // on its thread, although its 9 is higher.
  settings.heard("t1", s);
  s.model = "older";
  s.revision = 2;
  settings.heard("t1", s);
  s.model = "elsewhere";
  s.revision = 9;
  settings.heard("t2", s);
  EXPECT_EQ(settings.latest()->model, "m1");
  EXPECT_EQ(settings.latest_of("t1")->model, "m1");
  EXPECT_FALSE(settings.latest_of("t2"));
  // A refused settings record sends no event, unlike the tools mirror, which tells of the records
  // it refuses too.
  auto events = h.events(false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<app::event::SessionSettingsHeard>(events[0]).settings->model, "m1");
}

// Updates heard by several tasks at once reach the interface in the order the mirror took them,
// so that the last one told is what the mirror holds; each server problem is told once.
TEST(SharedMirrors, UpdatesFromTasksAtOnceAreToldInTheOrderTaken) {
  Harness h;
  h.on_loop([&] {
    h.session->settings().follow("t1");
    h.session->tools().follow("t1");
    h.session->with_mcp_notices();
  });
  (void)h.events(false);
  // The numbers 1 to 10 out of order. Which of them are taken depends on timing: if 9 arrives
  // first, just 10 can still follow it, while a start with 2 leaves room for more. The last one
  // told is 10 either way.
  const uint64_t revisions[] = {4, 9, 2, 7, 1, 8, 3, 10, 6, 5};
  std::vector<dovek_async::TaskHandle<void>> tasks;
  for (uint64_t rev : revisions) {
    // The lambda captures nothing and its arguments are copied into the coroutine, so the
    // coroutine may run on after the lambda object is gone. The shared pointer keeps the session
    // alive while it sleeps.
    auto hear = [](std::shared_ptr<ServerSession> session, uint64_t rev) -> dovek_async::Async<void> {
      v1::ThreadSettings s;
      s.model = "m" + std::to_string(rev);
      s.revision = rev;
      s.speed = v1::Speed::Standard;
      s.mode = v1::SessionMode::Default;
      s.profile = v1::SessionProfile::Default;
      // The delay is 0, 1 or 2 ms, so tasks with the same remainder, such as 1, 4, 7 and 10, come
      // due at about the same time and compete.
      co_await dovek_async::sleep_for(std::chrono::milliseconds(rev % 3));
      session->settings().heard("t1", s);
      session->tools().heard("t1", tools_with(rev, {{"needs-login", 3}}));
    };
    tasks.push_back(dovek_async::spawn(h.rt.executor(), hear(h.session, rev)));
  }
  for (auto& t : tasks) t.wait();
  std::vector<uint64_t> told;
  size_t notices = 0;
  for (const auto& e : h.events(false)) {
    if (const auto* heard = std::get_if<app::event::SessionSettingsHeard>(&e))
      told.push_back(heard->settings->revision);
    notices += std::holds_alternative<app::event::ToolNotice>(e);
  }
  ASSERT_FALSE(told.empty());
  // Sorted and without equal neighbours means strictly rising: no revision is told twice or after
  // a newer one.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()) && std::adjacent_find(told.begin(), told.end()) == told.end());
  EXPECT_EQ(told.back(), 10u);
  EXPECT_EQ(h.on_loop([&] { return h.session->settings().latest()->revision; }), 10u);
  EXPECT_EQ(notices, 1u);
}

TEST(WholeResults, ReadsPagesUpToTheCapInArrivalOrder) {
  Harness h;
  dovek_chat::session::route::PendingResults pending;
  auto end = [](std::string call, bool truncated) {
    v1::TurnEvent e;
    auto& t = e.set_tool_call_end();
    t.call_id = std::move(call);
    t.truncated = truncated;
    return e;
  };
  // Results marked as truncated are noted for a later full read; plain is not, so it must not lead
  // to a request.
  dovek_chat::session::results::record_shortened_result(pending, "turn", end("c1", true));
  dovek_chat::session::results::record_shortened_result(pending, "turn", end("plain", false));
  dovek_chat::session::results::record_shortened_result(pending, "turn", end("c2", true));
  dovek_chat::session::results::fetch_whole_results(pending, "other", *h.client, "t1", h.session->events(),
                                                    h.rt.executor());
  // Entries are grouped by turn: c1 and c2 share one, and asking for turn other leaves it in
  // place.
  EXPECT_EQ(pending.size(), 1u);
  dovek_chat::session::results::fetch_whole_results(pending, "turn", *h.client, "t1", h.session->events(),
                                                    h.rt.executor());
  EXPECT_TRUE(pending.empty());
  auto page = [&](uint64_t id, std::string content, std::optional<int64_t> next, int32_t hidden) {
    v1::Response r;
    r.set_text_page() = v1::TextPage{
        .content = std::move(content), .total_bytes = 0, .next_offset = next, .ui_hidden_suffix_lines = hidden};
    h.reply(id, std::move(r));
  };
  std::vector<int64_t> offsets;
  auto r = h.request();
  ASSERT_TRUE(r && r->tool_result_read_request());
  EXPECT_EQ(r->tool_result_read_request()->call_id, "c1");
  offsets.push_back(r->tool_result_read_request()->offset);
  // The next offset given here, 524288, is where the second request must start. The second page
  // points to 786432, which is the cap, so the following request is already for c2 and c1 ends
  // with the note about the rest.
  page(r->id, "first ", 524'288, 0);
  r = h.request();
  offsets.push_back(r->tool_result_read_request()->offset);
  page(r->id, "second", 786'432, 0);
  r = h.request();
  EXPECT_EQ(r->tool_result_read_request()->call_id, "c2");
  // Two of the three lines are marked as hidden from the end, which leaves a; with no next offset
  // this page completes the call.
  page(r->id, "a\nb\nc", std::nullopt, 2);
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 524'288}));
  auto events = h.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<app::event::WholeToolResult>(events[0]).text,
            "first second\n(\u2026 the rest of this output is not shown)");
  EXPECT_EQ(std::get<app::event::WholeToolResult>(events[1]).call_id, "c2");
  EXPECT_EQ(std::get<app::event::WholeToolResult>(events[1]).text, "a");
}

// A page stream whose next offset does not move on would be read without end: the call is given up
// and the next one is still read.
TEST(WholeResults, ANextOffsetThatDoesNotMoveOnEndsThatCall) {
  // Both values fail against the second page's offset 100: 0 goes back and 100 stays. The first
  // page is accepted, as it moves from 0 to 100.
  for (int64_t next : {0, 100}) {
    SCOPED_TRACE(next);
    Harness h;
    dovek_chat::session::route::PendingResults pending;
    for (const char* call : {"stuck", "fine"}) {
      v1::TurnEvent e;
      auto& t = e.set_tool_call_end();
      t.call_id = call;
      t.truncated = true;
      dovek_chat::session::results::record_shortened_result(pending, "turn", e);
    }
    dovek_chat::session::results::fetch_whole_results(pending, "turn", *h.client, "t1", h.session->events(),
                                                      h.rt.executor());
    auto page = [&](uint64_t id, std::string content, std::optional<int64_t> next_offset) {
      v1::Response r;
      r.set_text_page() = v1::TextPage{
          .content = std::move(content), .total_bytes = 0, .next_offset = next_offset, .ui_hidden_suffix_lines = 0};
      h.reply(id, std::move(r));
    };
    auto r = h.request();
    ASSERT_TRUE(r && r->tool_result_read_request());
    EXPECT_EQ(r->tool_result_read_request()->offset, 0);
    page(r->id, std::string(100, 'x'), 100);
    r = h.request();
    ASSERT_TRUE(r && r->tool_result_read_request());
    EXPECT_EQ(r->tool_result_read_request()->offset, 100);
    page(r->id, std::string(100, 'y'), next);
    r = h.request();
    ASSERT_TRUE(r && r->tool_result_read_request());
    EXPECT_EQ(r->tool_result_read_request()->call_id, "fine");
    page(r->id, "done", std::nullopt);
    auto events = h.events();
    // The abandoned call sends no event, not even for the 200 characters read.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<app::event::WholeToolResult>(events[0]).call_id, "fine");
    EXPECT_EQ(std::get<app::event::WholeToolResult>(events[0]).text, "done");
  }
}

// Pages larger than the offsets they claim stop at the cap all the same.
TEST(WholeResults, TextThatReachesTheCapEndsTheReading) {
  Harness h;
  dovek_chat::session::route::PendingResults pending;
  v1::TurnEvent e;
  auto& t = e.set_tool_call_end();
  t.call_id = "big";
  t.truncated = true;
  dovek_chat::session::results::record_shortened_result(pending, "turn", e);
  dovek_chat::session::results::fetch_whole_results(pending, "turn", *h.client, "t1", h.session->events(),
                                                    h.rt.executor());
  auto r = h.request();
  ASSERT_TRUE(r && r->tool_result_read_request());
  v1::Response page;
  // The content alone is 786432 characters while the next offset claims 1. Judged by offsets the
  // reading would go on; it is the length of the collected text that stops it.
  page.set_text_page() = v1::TextPage{
      .content = std::string(786'432, 'x'), .total_bytes = 0, .next_offset = 1, .ui_hidden_suffix_lines = 0};
  h.reply(r->id, std::move(page));
  auto events = h.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<app::event::WholeToolResult>(events[0]).text,
            std::string(786'432, 'x') + "\n(\u2026 the rest of this output is not shown)");
}

TEST(Suggestion, AStaleAnswerIsNotDeliveredAndTheRequestIsCancelled) {
  // Two ways for an answer to be of no use: it bears request id 8 instead of 7, or the caller
  // cancels before it comes. Both must end with a cancel request to the server and no event.
  for (bool stale_id : {true, false}) {
    Harness h;
    dovek_client::cancel::Cancellation cancel;
    dovek_chat::session::results::SuggestionInputs in{.thread_id = "t1",
                                                      .session_id = "s1",
                                                      .turn_id = "x",
                                                      .request_id = 7,
                                                      .client = *h.client,
                                                      .cancel = cancel,
                                                      .events = h.session->events()};
    auto task = dovek_async::spawn(h.rt.executor(), dovek_chat::session::results::suggestion(std::move(in)));
    auto r = h.request();
    ASSERT_TRUE(r && r->prompt_suggestion_request());
    if (!stale_id) cancel.cancel();
    v1::Response answer;
    answer.set_prompt_suggestion_response() = v1::PromptSuggestionResponse{
        .session_id = "s1", .turn_id = "x", .request_id = stale_id ? 8 : 7, .suggestion = "next"};
    // In the cancelled round the request stays unanswered, so the cancellation alone has to end
    // the wait.
    if (stale_id) h.reply(r->id, std::move(answer));
    auto c = h.request();
    ASSERT_TRUE(c && c->prompt_suggestion_cancel_request());
    EXPECT_EQ(c->prompt_suggestion_cancel_request()->request_id, 7);
    h.server->accept(c->id);
    task.wait();
    EXPECT_TRUE(h.events(false).empty());
  }
}

TEST(Suggestion, NoAnswerInTimeIsCancelled) {
  Harness h;
  dovek_chat::session::results::SuggestionInputs in{.thread_id = "t1",
                                                    .session_id = "s1",
                                                    .turn_id = "x",
                                                    .request_id = 3,
                                                    .client = *h.client,
                                                    .cancel = {},
                                                    .events = h.session->events()};
  // The second argument limits the wait to 50 ms. The request is left unanswered, so the time
  // running out is what brings the cancel request.
  auto task = dovek_async::spawn(
      h.rt.executor(), dovek_chat::session::results::suggestion(std::move(in), std::chrono::milliseconds(50)));
  auto r = h.request();
  ASSERT_TRUE(r && r->prompt_suggestion_request());
  auto c = h.request();
  ASSERT_TRUE(c && c->prompt_suggestion_cancel_request());
  EXPECT_EQ(c->prompt_suggestion_cancel_request()->request_id, 3);
  // The late answer and the cancel's confirmation change nothing.
  v1::Response late;
  late.set_prompt_suggestion_response() =
      v1::PromptSuggestionResponse{.session_id = "s1", .turn_id = "x", .request_id = 3, .suggestion = "late"};
  // Sent after the limit but with the right ids: it would be delivered if lateness did not count.
  h.reply(r->id, std::move(late));
  h.server->accept(c->id);
  task.wait();
  EXPECT_TRUE(h.events(false).empty());
}

TEST(Suggestion, AMatchingAnswerIsDelivered) {
  Harness h;
  dovek_chat::session::results::SuggestionInputs in{.thread_id = "t1",
                                                    .session_id = "s1",
                                                    .turn_id = "x",
                                                    .request_id = 7,
                                                    .client = *h.client,
                                                    .cancel = {},
                                                    .events = h.session->events()};
  auto task = dovek_async::spawn(h.rt.executor(), dovek_chat::session::results::suggestion(std::move(in)));
  auto r = h.request();
  v1::Response answer;
  // Session, turn and request id repeat those of the inputs; in the stale case a differing request
  // id alone kept the suggestion back.
  answer.set_prompt_suggestion_response() =
      v1::PromptSuggestionResponse{.session_id = "s1", .turn_id = "x", .request_id = 7, .suggestion = "next"};
  h.reply(r->id, std::move(answer));
  task.wait();
  auto events = h.events(false);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<app::event::PromptSuggestion>(events[0]).suggestion, "next");
}

}  // namespace
}  // namespace dovek_chat::session
