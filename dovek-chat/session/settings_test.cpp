/*
 * Runs fetching and changing of a thread's settings against a session whose server side the test
 * plays itself. open() moves the session to a thread with a chosen opening record and points the
 * mirrors at it; a fetch then answers from what the session holds, preferring settings heard
 * since. Where a reply is needed, the test spawns the operation, takes its request, replies under
 * the request's id and then waits for the result.
 */
#include "dovek-chat/session/settings.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/session_testing.h"

namespace dovek_chat::session::settings {
namespace {

using dovek_chat::session::session_testing::Harness;
namespace v1 = dovek_protocol::v1;

// Taking the mode as a plain number lets a case pass a value the client cannot read: 1 and 2 are
// accepted here, 2 reads as plan mode, and 9 makes the whole record unreadable.
v1::ThreadSettings wire(std::string model, int32_t mode, uint64_t revision) {
  v1::ThreadSettings s;
  s.model = std::move(model);
  s.provider = "velmora";
  s.speed = v1::Speed::Standard;
  s.mode = v1::SessionMode{mode};
  s.profile = v1::SessionProfile::Default;
  s.revision = revision;
  return s;
}

// A ready session on thread t1 whose opening record carries `opened`, as the route follows it.
void open(Harness& h, std::optional<v1::ThreadSettings> opened) {
  auto info = dovek_chat::session::session_testing::info();
  info.settings = std::move(opened);
  h.session->moved_to(*h.client, info, dovek_tui::server_session::reach::Daemon{"0.1.116"});
  // The mirrors drop records of threads they do not follow, so following t1 comes before a test
  // feeds them anything about it.
  h.session->settings().follow("t1");
  h.session->tools().follow("t1");
}

TEST(FetchSettings, HeardSettingsWinOverTheOpeningRecord) {
  Harness h;
  open(h, wire("opened", 1, 1));
  auto first = dovek_chat::session::session_testing::wait_for(h, fetch_settings(*h.session));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->model, "opened");

  // Revision 2 replaces the opening record's 1, and mode 2 turns plan mode on, so the plan check
  // below also shows which record plan_mode read.
  h.session->settings().heard("t1", wire("heard", 2, 2));
  auto second = dovek_chat::session::session_testing::wait_for(h, fetch_settings(*h.session));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->model, "heard");
  auto plan = dovek_chat::session::session_testing::wait_for(h, plan_mode(*h.session));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(*plan);
}

TEST(FetchSettings, FailuresAreTheirTexts) {
  struct Case {
    const char* name;
    std::optional<v1::ThreadSettings> opened;
    std::optional<Readiness> readiness;  // instead of a ready session
    std::string text;
  };
  const Case cases[] = {
      {"no settings anywhere", std::nullopt, std::nullopt, "The Dovek server did not report this session's settings"},
      {"unreadable opening record", wire("m", 9, 1), std::nullopt,
       "The Dovek server did not report this session's settings"},
      {"session failed", std::nullopt, dovek_chat::session::readiness::Failed{"The session ended."},
       "The session ended."},
      {"connection lost", std::nullopt, dovek_chat::session::readiness::Lost{},
       "The connection to the Dovek server was lost."},
  };
  for (const auto& c : cases) {
    Harness h;
    open(h, c.opened);
    // Set after open(), which had made the session ready; the replaced readiness is what both
    // calls then report.
    if (c.readiness) h.session->ready().set(*c.readiness);
    auto got = dovek_chat::session::session_testing::wait_for(h, fetch_settings(*h.session));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.text) << c.name;
    auto plan = dovek_chat::session::session_testing::wait_for(h, plan_mode(*h.session));
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.text) << c.name;
  }
}

TEST(FetchSettings, WaitsUntilTheSessionIsReady) {
  Harness h(/*desktop=*/false, /*ready=*/false);
  auto op = dovek_async::spawn(h.rt.executor(), fetch_settings(*h.session));
  dovek_client::client_testing::settle();
  // The fetch has had time to start waiting on the loop, so the change is made there too. Opening
  // the session wakes it, and it answers from the record that came with the opening.
  h.on_loop([&] { open(h, wire("late", 1, 1)); });
  auto got = op.wait();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->model, "late");
}

SettingsChange to_model(std::string model) {
  SettingsChange change;
  change.model = std::move(model);
  // Speed stays unset; the test below checks that it is then left out of the request, not sent as
  // some default.
  change.request.mode = v1::SessionMode::Plan;
  return change;
}

TEST(ChangeSettingsReply, TheRequestAndTheAnswers) {
  struct Case {
    const char* name;
    std::function<void(v1::Response&)> answer;
    std::optional<std::string> text;  // the failure; none: the new settings
  };
  const Case cases[] = {
      {"settings", [](v1::Response& r) { r.set_thread_settings() = wire("new", 2, 5); }, std::nullopt},
      {"something else", [](v1::Response& r) { r.set_accepted(); }, "The Dovek server did not change the settings"},
      {"unreadable settings", [](v1::Response& r) { r.set_thread_settings() = wire("new", 9, 5); },
       "The Dovek server reported settings this terminal cannot show"},
      {"server error",
       [](v1::Response& r) {
         r.set_error() = v1::Error{v1::ErrorCode::NotFound, "no such model"};
       },
       "no such model"},
  };
  for (const auto& c : cases) {
    Harness h;
    open(h, wire("old", 1, 1));
    // Spawned, not waited for: the reply comes from this same test thread further down, so waiting
    // here would block before it is sent.
    auto op = dovek_async::spawn(h.rt.executor(), change_settings_reply(h.session->change_settings(to_model("new"))));
    auto r = h.request();
    ASSERT_TRUE(r && r->thread_settings_update_request()) << c.name;
    const auto& update = *r->thread_settings_update_request();
    EXPECT_EQ(update.thread_id, "t1") << c.name;
    EXPECT_EQ(update.model, "new") << c.name;
    EXPECT_EQ(update.mode, v1::SessionMode::Plan) << c.name;
    EXPECT_FALSE(update.speed) << c.name;
    v1::Response response;
    c.answer(response);
    h.reply(r->id, std::move(response));
    auto got = op.wait();
    if (c.text) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.text) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->model, "new");
    // Mirrored before the caller saw it: the next fetch agrees without asking the server.
    auto fetched = dovek_chat::session::session_testing::wait_for(h, fetch_settings(*h.session));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->model, "new");
    // Revision 5 came with the reply and replaced the opening record's 1.
    EXPECT_EQ(fetched->revision, 5u);
  }
}

TEST(ChangeSettingsReply, AFailedSessionSendsNothing) {
  Harness h;
  open(h, wire("old", 1, 1));
  // The change is begun while the session is ready and awaited after it ended: the failure has to
  // come out of the awaiting, and no update may reach the server.
  auto start = h.session->change_settings(to_model("new"));
  h.session->ended("The session ended.");
  auto got = dovek_chat::session::session_testing::wait_for(h, change_settings_reply(std::move(start)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The session ended.");
  EXPECT_FALSE(h.server->take_ready());
}

}  // namespace
}  // namespace dovek_chat::session::settings
