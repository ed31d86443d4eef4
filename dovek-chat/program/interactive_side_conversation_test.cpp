// Side conversations of the chat in a real terminal against the scripted daemon.

#include <gtest/gtest.h>

#include <string>

#include "dovek-chat/program/interactive_testing.h"
#include "fs/unix_socket.h"
#include "testing/fake_gateway.h"
#include "testing/frame_client.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

constexpr std::string_view kSideFooter = "Side from main thread \u00b7 Ctrl+/ to switch \u00b7 Ctrl+C to close";

TEST_F(ChatInTerminal, BtwAsksInASideThreadAndClosingItBringsBackTheMainView) {
  start(
      "side\n"
      "turn\n  text main answer\\n\n"
      "turn\n  text side answer\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("first question");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  submit("/btw what is this");
  // The side thread is opened beside the main one, attached, and asked the question.
  ASSERT_TRUE(requested("thread_side_open thread-1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(requested("thread_resume side-session-1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(requested("turn_start what is this on side-thread-1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("side answer")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for(kSideFooter)) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("main idle")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("main answer"), std::string::npos) << tmux->screen();

  // Ctrl+/ (sent as Ctrl-_) shows the main conversation again; the side one stays open.
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("side answer"), std::string::npos) << tmux->screen();
  EXPECT_EQ(tmux->screen().find(kSideFooter), std::string::npos) << tmux->screen();
  tmux->keys("half typed");
  ASSERT_TRUE(tmux->wait_for("half typed")) << tmux->screen();
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("side answer")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("half typed"), std::string::npos) << tmux->screen();

  // Ctrl+C on the side's empty composer closes it on the server and goes back with the draft.
  tmux->key("C-c");
  ASSERT_TRUE(requested("thread_side_close thread-1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("half typed")) << tmux->screen();
  const auto screen = tmux->screen();
  EXPECT_EQ(screen.find("side answer"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(kSideFooter), std::string::npos) << screen;
  EXPECT_EQ(count(screen, "→ first question"), 1u) << screen;
}

TEST_F(ChatInTerminal, ASecondBtwAsksInTheOpenSideConversation) {
  start(
      "side\n"
      "turn\n  text main answer\\n\n"
      "turn\n  text first side answer\\n\n"
      "turn\n  text second side answer\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  // Before anything was said the server opens no side conversation: the question stays.
  submit("/btw too early");
  ASSERT_TRUE(tmux->wait_for("Send a message before opening a side conversation")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("/btw too early")) << tmux->screen();
  tmux->key("C-u");
  submit("first question");
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  submit("/btw one");
  ASSERT_TRUE(tmux->wait_for("first side answer")) << tmux->screen();
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  submit("/btw two");
  ASSERT_TRUE(requested("turn_start two on side-thread-1")) << dovek_testing::read_file(requests);
  ASSERT_TRUE(tmux->wait_for("second side answer")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("first side answer"), std::string::npos) << tmux->screen();
  EXPECT_EQ(count(dovek_testing::read_file(requests), "thread_side_open"), 2u) << dovek_testing::read_file(requests);
  // No side conversation opens inside one.
  submit("/btw deeper");
  ASSERT_TRUE(tmux->wait_for("Nested side conversations are unavailable; switch to main first")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("/btw deeper")) << tmux->screen();
  EXPECT_EQ(count(dovek_testing::read_file(requests), "thread_side_open"), 2u) << dovek_testing::read_file(requests);
}

TEST_F(ChatInTerminal, TheMainTurnGoesOnWhileTheSideConversationIsShown) {
  start(
      "side\n"
      "turn\n  text main answer\\n\n"
      "turn\n  text side answer\\n\n"
      "turn\n  text main going\\n\n  hold main\n  text main done\\n\n");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("first question");
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  submit("/btw what is this");
  ASSERT_TRUE(tmux->wait_for("side answer")) << tmux->screen();
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  submit("long work");
  ASSERT_TRUE(tmux->wait_for("main going")) << tmux->screen();
  // Switched away mid-turn: the side footer follows the main turn to its end. The turn is held
  // until the footer has shown it running, however long the switch takes.
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("side answer")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("main running")) << tmux->screen();
  daemon->release("main");
  ASSERT_TRUE(tmux->wait_for("main idle")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("main done"), std::string::npos) << tmux->screen();
  // What the main turn said meanwhile is there once the main view is back, closed once.
  tmux->key("C-_");
  ASSERT_TRUE(tmux->wait_for("main done")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  const auto screen = tmux->screen();
  EXPECT_EQ(count(screen, "main going"), 1u) << screen;
  EXPECT_LT(screen.find("main going"), screen.find("main done")) << screen;
  EXPECT_EQ(count(screen, "─ Worked for "), 2u) << screen;
  EXPECT_EQ(screen.find("side answer"), std::string::npos) << screen;
}

// Two chats viewing one live session on a real daemon, each in a terminal of its own.
class SideOnTheDaemon : public ChatInTerminal {
 protected:
  void SetUp() override {
    serve_beside_turns(gateway);
    config = "[development]\napi_url = \"" + gateway.base_url() + "\"\nmanaged_agents_url = \"" + gateway.base_url() +
             "\"\n";
    fake_daemon = false;
    height = 30;
    write_login(home.path() / ".velmora");
    std::ofstream(home.path() / ".velmora" / "config.toml") << config;
    server.emplace(home.path());
    ASSERT_TRUE(server->listening());
  }
  // The id of the one session the store holds, once it is saved.
  std::string saved_session() {
    std::string id;
    (void)dovek_testing::wait_until(
        [&] {
          std::error_code ec;
          for (const auto& e :
               std::filesystem::recursive_directory_iterator(home.path() / ".velmora" / "sessions", ec)) {
            const auto name = e.path().filename().string();
            // Named by its creation time, a dash and the id.
            if (e.path().extension() == ".jsonl" && name.size() > 36 + 6) {
              id = name.substr(name.size() - 6 - 36, 36);
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    return id;
  }
  // A second chat in a terminal of its own, with `args`.
  std::unique_ptr<Tmux> second_chat(const std::string& args) {
    static int chats = 0;
    auto t = std::make_unique<Tmux>(*tmux_path, "chat-b-" + std::to_string(::getpid()) + "-" + std::to_string(++chats),
                                    work);
    t->start("env HOME=" + home.path().string() + " VELMORA_REDUCED_MOTION=1 sh -c 'sleep 0.3; " VELMORA_BINARY + args +
                 " 2>" + (home.path() / "stderr-b.txt").string() + "; echo EXIT=$?; sleep 60'",
             width, height);
    return t;
  }

  dovek_testing::FakeGateway gateway;
  std::optional<RealDaemon> server;
};

// The chat that took the session over opens the side conversation, branched from the idle main
// conversation, and asks in it on a connection of its own.
TEST_F(SideOnTheDaemon, ASecondViewerAsksInASideConversationItOpened) {
  gateway.push_chat(completion("main answer"));
  gateway.push_chat(completion("side answer"));
  gateway.push_chat(completion("again side answer"));
  start("", /*login=*/true, VELMORA_BINARY);
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("first question");
  ASSERT_TRUE(tmux->wait_for("main answer")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  const std::string id = saved_session();
  ASSERT_FALSE(id.empty());
  auto b = second_chat(" resume " + id);
  ASSERT_TRUE(b->wait_for("main answer")) << b->screen();
  b->keys("/btw what is this");
  b->key("Enter");
  ASSERT_TRUE(b->wait_for("side answer")) << b->screen() << dovek_testing::read_file(home.path() / "daemon.err");
  EXPECT_EQ(b->screen().find("unknown thread_id"), std::string::npos) << b->screen();
  b->keys("and again");
  b->key("Enter");
  ASSERT_TRUE(b->wait_for("again side answer")) << b->screen() << dovek_testing::read_file(home.path() / "daemon.err");
}

// The side conversation the first chat opened is the one the second asks in; the first chat is
// told that the session went to the other viewer.
TEST_F(SideOnTheDaemon, ASecondViewerAsksInTheSideConversationTheFirstOpened) {
  gateway.push_chat(completion("main answer"));
  gateway.push_chat(completion("first side answer"));
  gateway.push_chat(completion("second side answer"));
  start("", /*login=*/true, VELMORA_BINARY);
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("first question");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  submit("/btw one");
  ASSERT_TRUE(tmux->wait_for("first side answer")) << tmux->screen();
  const std::string id = saved_session();
  ASSERT_FALSE(id.empty());
  auto b = second_chat(" resume " + id);
  ASSERT_TRUE(b->wait_for("main answer")) << b->screen();
  b->keys("/btw two");
  b->key("Enter");
  ASSERT_TRUE(b->wait_for("second side answer")) << b->screen() << dovek_testing::read_file(home.path() / "daemon.err");
  EXPECT_EQ(b->screen().find("unknown thread_id"), std::string::npos) << b->screen();
  ASSERT_TRUE(tmux->wait_for("Session opened in CLI")) << tmux->screen();
}

// Taken over during the first chat's turn, the side conversation branches from the transcript as
// it stood before that turn.
TEST_F(SideOnTheDaemon, ASecondViewerAsksAsideWhileTheFirstsTurnRuns) {
  gateway.push_chat(completion("main answer"));
  auto feed = std::make_shared<dovek_testing::HttpFeed>();
  dovek_testing::GatewayReply held{dovek_testing::HttpResponse::fed(feed, "text/event-stream")};
  gateway.push_chat(held);
  gateway.push_chat(completion("side answer"));
  gateway.push_chat(completion("again side answer"));
  start("", /*login=*/true, VELMORA_BINARY);
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("first question");
  ASSERT_TRUE(tmux->wait_for("─ Worked for ")) << tmux->screen();
  submit("long work");
  feed->push("data: " + completion_text("main going\n") + "\n\n");
  ASSERT_TRUE(tmux->wait_for("main going")) << tmux->screen();
  const std::string id = saved_session();
  ASSERT_FALSE(id.empty());
  auto b = second_chat(" resume " + id);
  ASSERT_TRUE(b->wait_for("main going")) << b->screen();
  b->keys("/btw what is this");
  b->key("Enter");
  ASSERT_TRUE(b->wait_for("side answer")) << b->screen() << dovek_testing::read_file(home.path() / "daemon.err");
  b->keys("and again");
  b->key("Enter");
  ASSERT_TRUE(b->wait_for("again side answer")) << b->screen() << dovek_testing::read_file(home.path() / "daemon.err");
  feed->push("data: " + completion_finish() + "\n\n");
  feed->push("data: [DONE]\n\n");
  feed->end();
}

}  // namespace
}  // namespace dovek_chat::program
