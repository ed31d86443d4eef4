/*
 * Checks the list and stop requests for background processes, with the test in the server's place.
 * The table tests spawn the call, take the request it sent, reply under the same id and compare
 * the outcome. The others cover a lost session, where nothing may be sent, and the listing command
 * built on top, whose lines are captured instead of shown.
 */
#include "dovek-chat/session/shell.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "dovek-chat/app/shell/background_shells.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/session_testing.h"

namespace dovek_chat::session::shell {
namespace {

using dovek_chat::session::session_testing::Harness;
namespace v1 = dovek_protocol::v1;

TEST(ShellRequests, ListAskedForTheThreadAndItsAnswers) {
  struct Case {
    const char* name;
    std::function<void(v1::Response&)> answer;
    std::optional<std::string> text;
  };
  // A reply of another kind is a failure here, unlike in the stop test, where it is a success
  // without a count.
  const Case cases[] = {
      {"processes",
       [](v1::Response& r) {
         r.set_shell_processes().processes = {{7, "npm run dev", {"ready", "ok"}}, {9, "tail -f log", {}}};
       },
       std::nullopt},
      {"something else", [](v1::Response& r) { r.set_accepted(); }, "The Dovek server did not list its processes"},
      {"server error",
       [](v1::Response& r) {
         r.set_error() = v1::Error{v1::ErrorCode::NotFound, "no thread"};
       },
       "no thread"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The harness session starts out ready on t1, so the request goes out without further setup.
    auto op = dovek_async::spawn(h.rt.executor(), list_processes(*h.session));
    auto r = h.request();
    ASSERT_TRUE(r && r->shell_list_request()) << c.name;
    EXPECT_EQ(r->shell_list_request()->thread_id, "t1");
    v1::Response reply;
    c.answer(reply);
    h.reply(r->id, std::move(reply));
    auto got = op.wait();
    if (c.text) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, *c.text) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].process_id, 7u);
    EXPECT_EQ((*got)[0].recent_output, (std::vector<std::string>{"ready", "ok"}));
  }
}

TEST(ShellRequests, StopAnswers) {
  struct Case {
    const char* name;
    std::function<void(v1::Response&)> answer;
    // Keeps three outcomes apart: a count, success without a count, and a failure text.
    std::expected<std::optional<uint64_t>, std::string> want;
  };
  const Case cases[] = {
      {"two stopped", [](v1::Response& r) { r.set_shell_stopped().count = 2; }, std::optional<uint64_t>(2)},
      {"none running", [](v1::Response& r) { r.set_shell_stopped().count = 0; }, std::optional<uint64_t>(0)},
      {"something else", [](v1::Response& r) { r.set_accepted(); }, std::nullopt},
      {"server error",
       [](v1::Response& r) {
         r.set_error() = v1::Error{v1::ErrorCode::NotFound, "no thread"};
       },
       std::unexpected(std::string("no thread"))},
  };
  for (const auto& c : cases) {
    Harness h;
    auto op = dovek_async::spawn(h.rt.executor(), stop_processes(*h.session));
    auto r = h.request();
    ASSERT_TRUE(r && r->shell_stop_request()) << c.name;
    EXPECT_EQ(r->shell_stop_request()->thread_id, "t1");
    v1::Response reply;
    c.answer(reply);
    h.reply(r->id, std::move(reply));
    // Compares value or error in one go, so a case that succeeds where it should fail is caught
    // here as well.
    EXPECT_EQ(op.wait(), c.want) << c.name;
  }
}

TEST(ShellRequests, ALostSessionSendsNothing) {
  Harness h;
  // Replaces the ready value the harness began with; both calls look at it before building a
  // request.
  h.session->ready().set(dovek_chat::session::readiness::Lost{});
  auto listed = dovek_chat::session::session_testing::wait_for(h, list_processes(*h.session));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "The connection to the Dovek server was lost.");
  auto stopped = dovek_chat::session::session_testing::wait_for(h, stop_processes(*h.session));
  EXPECT_EQ(stopped, std::unexpected(std::string("The connection to the Dovek server was lost.")));
  EXPECT_FALSE(h.server->take_ready());
}

// `/ps` through the session: the server's rows become the listing, sanitized.
TEST(ShellRequests, PsOverTheSession) {
  Harness h;
  app::shell::background_shells::SessionShellServer shells(h.session);
  std::vector<dovek_tui::custom_terminal::buffer::Line> committed;
  // Stores the lines through a reference to committed, which therefore has to outlive the spawned
  // listing. The empty expected it returns means that the commit succeeded.
  app::shell::background_shells::Commit commit = [&](std::vector<dovek_tui::custom_terminal::buffer::Line> lines) {
    committed = std::move(lines);
    return std::expected<void, std::string>();
  };
  auto op = dovek_async::spawn(h.rt.executor(), app::shell::background_shells::list(shells, commit));
  auto r = h.request();
  ASSERT_TRUE(r && r->shell_list_request());
  v1::Response reply;
  // The tab and the escape character matter in this row: in the expected text each has become one
  // space, which is why the last line ends in a blank.
  reply.set_shell_processes().processes = {{3, "npm\trun dev", {"ready\x1b"}}};
  h.reply(r->id, std::move(reply));
  ASSERT_TRUE(op.wait());
  std::vector<std::string> texts;
  for (const auto& line : committed) {
    std::string t;
    // A line comes in spans; joining their texts leaves the comparison independent of where it was
    // split.
    for (const auto& span : line.spans) t += span.text;
    texts.push_back(t);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Background terminals", "  \u2022 3  npm run dev", "      ready "}));
}

}  // namespace
}  // namespace dovek_chat::session::shell
