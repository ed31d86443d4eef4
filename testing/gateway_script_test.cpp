/*
 * Checks the script parser on its own, the fake gateway inside the test process, and the gateway
 * program as a child process. The parser tests compare whole event bodies and exact error
 * messages. The other tests send raw HTTP requests through exchange, one connection each, and
 * search the unparsed responses. Program starts the binary on files in a temporary directory,
 * learns its port from one of them and reaps the child, so a test calls port() before it sends
 * anything and stop() before it reads the log.
 */
#include "testing/gateway_script.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>

#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_testing::gateway_script {
namespace {

// Joins the chunks of a streamed reply. The reply must have chunks, since the pointer is followed
// unchecked.
std::string body_of(const GatewayReply& r) {
  std::string out;
  for (const auto& c : *r.response.chunks) out += c.data;
  return out;
}

// The first reply uses each kind of event once and is compared byte for byte, so the order of the
// JSON members counts as well. The second shows `data` passed through and `cut` leaving out
// [DONE].
TEST(GatewayScriptTest, RepliesBecomeChunkEvents) {
  auto script = parse(R"(# a comment
reply
  text Hi \e[31mthere\n
  reasoning thinking
  tool 0 call_1 shell {"command":["ls"]}
  args 0 ,"x":1}
  usage 12 3
  finish tool_calls fast
reply
  data {"choices":[]}
  delay 5
  cut
)");
  ASSERT_TRUE(script) << script.error();
  ASSERT_EQ(script->chat.size(), 2u);
  EXPECT_EQ(
      body_of(script->chat[0]),
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hi \\u001b[31mthere\\n\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"thinking\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":\"function\","
      "\"function\":{\"name\":\"shell\",\"arguments\":\"{\\\"command\\\":[\\\"ls\\\"]}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\",\\\"x\\\":1}\"}}]}"
      "}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3,\"total_tokens\":15}}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"serving_mode\":\"fast\"}\n\n"
      "data: [DONE]\n\n");
  // The delay waits before the event after it; without "cut" the last one would be [DONE].
  const auto& second = *script->chat[1].response.chunks;
  // One chunk only: `delay` adds no event of its own, and after `cut` there is no [DONE] for it to
  // hold back.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].data, "data: {\"choices\":[]}\n\n");
}

// An aside reply answers the requests that hold its marker, beside the scripted order.
TEST(GatewayScriptTest, AsideRepliesKeepTheirMarker) {
  // The `aside` line closes the first reply and the second `reply` line closes the aside one,
  // which leaves two replies in chat and one beside them.
  auto script = parse(
      "reply\n  text first\naside Generate a session title\n  text {\"title\":\"T\"}\nreply\n"
      "  text second\n");
  ASSERT_TRUE(script) << script.error();
  ASSERT_EQ(script->chat.size(), 2u);
  EXPECT_EQ(body_of(script->chat[1]), "data: {\"choices\":[{\"delta\":{\"content\":\"second\"}}]}\n\ndata: [DONE]\n\n");
  ASSERT_EQ(script->aside.size(), 1u);
  EXPECT_EQ(script->aside[0].first, "Generate a session title");
  EXPECT_EQ(body_of(script->aside[0].second),
            "data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"title\\\":\\\"T\\\"}\"}}]}\n\ndata: [DONE]\n\n");
}

// None of these directives needs an open reply. `status` fills the chat queue, while `token` and
// `token-status` share the token queue in the order of their lines.
TEST(GatewayScriptTest, StatusTokenAndModelLines) {
  auto script = parse(
      "status 401 {\"error\":{\"message\":\"expired\"}}\ntoken a-2 r-2 3600\n"
      "token-status 400 {\"error\":\"invalid_grant\"}\nmodels {\"data\":[{\"id\":\"m\"}]}\n");
  ASSERT_TRUE(script) << script.error();
  ASSERT_EQ(script->chat.size(), 1u);
  EXPECT_EQ(script->chat[0].response.status, 401u);
  EXPECT_EQ(script->chat[0].response.body, R"({"error":{"message":"expired"}})");
  ASSERT_EQ(script->tokens.size(), 2u);
  // The `token` line gives only the three values; the JSON around them is built by the parser.
  EXPECT_EQ(script->tokens[0].response.body, R"({"access_token":"a-2","refresh_token":"r-2","expires_in":3600})");
  EXPECT_EQ(script->tokens[1].response.status, 400u);
  EXPECT_EQ(script->models_body, R"({"data":[{"id":"m"}]})");
}

TEST(GatewayScriptTest, FaultsNameTheirLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text hi", "line 1: `text` outside a reply (or an unknown directive)"},
      {"reply\n\nbogus", "line 3: unknown directive `bogus`"},
      {"reply\ntext a\\q", "line 2: unfinished or unknown escape"},
      {"reply\ntext a\\x4", "line 2: unfinished or unknown escape"},
      {"status 99 {}", "line 1: expected a status from 100 to 599"},
      {"reply\ntool x id name {}", "line 2: expected `tool <index> <id> <name> <arguments>`"},
      {"reply\nusage 1", "line 2: expected `usage <prompt> <completion>`"},
      {"token a b", "line 1: expected `token <access> <refresh> <expires_in>`"},
      {"reply extra", "line 1: `reply` takes nothing after it"},
      {"aside", "line 1: `aside` needs the text that marks its requests"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
  // The input is a, \x41, an escaped backslash and \t, which gives four characters: a, A, a
  // backslash and a tab.
  EXPECT_EQ(unescape("a\\x41\\\\\\t"), "aA\\\t");
}

// One request over its own connection; the raw response, chunk framing included. On plain
// sockets: an HTTP or Asio client costs this file most of its compile time.
std::string exchange(uint16_t port, std::string_view method, std::string_view path, std::string_view body,
                     std::string_view authorization = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot open a socket");
  // Closes the socket on each way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to the gateway");
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) req += "Authorization: " + std::string(authorization) + "\r\n";
  // `Connection: close` asks the server to end the connection after its answer. The read loop
  // below depends on that, as it does not look at lengths or chunk sizes to find the end.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  for (size_t sent = 0; sent < req.size();) {
    // send may take only part of the request, so the loop goes on from `sent`. MSG_NOSIGNAL turns
    // a closed peer into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot send the request");
    sent += static_cast<size_t>(n);
  }
  // To the end of the connection; an error ends the read like the end does.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs the gateway program for one test, with the script, port file, request log and both outputs
// in the test's directory. The child is reaped in one of three places, port(), stop() or the
// destructor, and `reaped_` keeps the others from waiting for it again.
class Program {
 public:
  explicit Program(const TempDir& dir, const std::string& script) : dir_(dir) {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the program starts.
    std::ofstream(dir.path() / "script") << script;
    std::vector<std::string> args = {FAKE_GATEWAY_BINARY,
                                     "--script",
                                     (dir.path() / "script").string(),
                                     "--port-file",
                                     (dir.path() / "port").string(),
                                     "--requests",
                                     (dir.path() / "requests.jsonl").string()};
    // These pointers lead into the strings of `args`, which must not change or go before the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir.path() / "stdout").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
    spawned_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), nullptr) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Reached with a live child when a failed ASSERT leaves the test before stop().
  ~Program() {
    if (spawned_ && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The port once the program wrote it, or 0 when it ended or took longer than ten seconds.
  uint16_t port() {
    uint16_t port = 0;
    (void)dovek_testing::wait_until(
        [&] {
          // Without a child there is nothing to wait for, so the wait ends at once with port 0.
          if (!spawned_) return true;
          std::string text = read_file(dir_.path() / "port");
          // The newline marks the number as complete. Without that check a read in the middle of
          // the write could take the start of a port for the whole.
          if (!text.empty() && text.back() == '\n') port = static_cast<uint16_t>(std::stoi(text));
          else if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
          // An early end counts as an answer too, so a program that refuses its script does not
          // cost the full ten seconds. Its status is kept for stop().
          return port != 0 || reaped_;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    return port;
  }

  // Asks the program to end with SIGTERM and returns its exit code. If port() has already seen it
  // end, no signal is sent and the status from then is used.
  int stop() {
    if (!reaped_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    // An end by a signal gives -1, which cannot be mistaken for an exit code.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  // Held by reference, so the directory has to outlive this object; the tests declare it first.
  const TempDir& dir_;
  pid_t pid_ = 0;
  int status_ = 0;
  bool spawned_ = false;
  bool reaped_ = false;
};

// A request sent beside the turn gets its own answer, as often as it comes, and leaves the
// scripted replies and the request list of the turn alone.
TEST(FakeGatewayTest, RequestsAnsweredAsideKeepTheScriptInOrder) {
  FakeGateway gateway;
  gateway.answer_aside("Generate a title", GatewayReply::sse({R"({"choices":[{"delta":{"content":"T"}}]})"}));
  gateway.push_chat(GatewayReply::error(418, R"({"error":{"message":"first"}})"));
  uint16_t port = gateway.port();
  // Sent twice to show that an aside answer is not used up, unlike a queued one.
  for (int i = 0; i < 2; ++i) {
    std::string title = exchange(port, "POST", "/v1/chat/completions", R"({"content":"Generate a title."})");
    EXPECT_NE(title.find(R"(data: {"choices":[{"delta":{"content":"T"}}]})"), std::string::npos) << title;
  }
  std::string turn = exchange(port, "POST", "/v1/chat/completions", R"({"content":"hi"})");
  // The scripted 418 is still first in line, so neither title request took it.
  EXPECT_TRUE(turn.starts_with("HTTP/1.1 418 ")) << turn;
  auto chats = gateway.requests_to("/v1/chat/completions");
  // requests_to leaves the aside requests out, while requests() below counts them: two titles and
  // one turn make three.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].body, R"({"content":"hi"})");
  EXPECT_EQ(gateway.requests().size(), 3u);
}

// An expired token, its refresh, then a streamed answer: the run a one-shot command goes through.
TEST(FakeGatewayProgramTest, ServesTheScriptInOrderAndLogsRequests) {
  TempDir dir;
  Program program(dir,
                  "status 401 {\"error\":{\"message\":\"token expired\"}}\n"
                  "token access-2 refresh-2 3600\n"
                  "reply\n text done\n finish stop\n"
                  "models {\"data\":[{\"id\":\"m1\"}]}\n");
  uint16_t port = program.port();
  // Port 0 means the program did not come up, and its error output then tells why.
  ASSERT_NE(port, 0) << read_file(dir.path() / "stderr");
  EXPECT_EQ(read_file(dir.path() / "stdout"), "listening on http://127.0.0.1:" + std::to_string(port) + "\n");

  // A prompt-cache warm-up is answered aside and leaves the script alone.
  std::string warm = exchange(port, "POST", "/v1/chat/completions", R"({"model":"m1","max_tokens":0,"stream":false})");
  EXPECT_TRUE(warm.starts_with("HTTP/1.1 200 OK\r\n")) << warm;

  std::string first = exchange(port, "POST", "/v1/chat/completions", "{\"stream\":true}", "Bearer access-1");
  // The 401 is the first scripted chat reply, so getting it here also proves that the warm-up
  // before it took nothing from the queue.
  EXPECT_TRUE(first.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\n{\"error\":{\"message\":\"token expired\"}}")) << first;

  std::string token = exchange(port, "POST", "/oauth2/token", "grant_type=refresh_token&refresh_token=refresh-1");
  // Token requests have a queue of their own, so this one gets the `token` line although a chat
  // reply was scripted before it and another after it.
  EXPECT_TRUE(token.starts_with("HTTP/1.1 200 OK\r\n")) << token;
  EXPECT_NE(token.find(R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":3600})"),
            std::string::npos)
      << token;
  // Nothing more scripted for the issuer: a refusal the refresher treats as permanent.
  EXPECT_NE(exchange(port, "POST", "/oauth2/token", "").find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos);

  std::string stream =
      exchange(port, "POST", "/v1/chat/completions", "{\"model\":\"m1\",\"stream\":true}", "Bearer access-2");
  EXPECT_NE(stream.find("Content-Type: text/event-stream\r\n"), std::string::npos) << stream;
  // Searched for rather than compared, because the raw response still has the chunk sizes between
  // the events.
  EXPECT_NE(stream.find("data: {\"choices\":[{\"delta\":{\"content\":\"done\"}}]}\n\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find("data: [DONE]\n\n"), std::string::npos) << stream;
  EXPECT_NE(exchange(port, "GET", "/v1/models", "").find("{\"data\":[{\"id\":\"m1\"}]}"), std::string::npos);
  EXPECT_NE(exchange(port, "GET", "/v1/mcp-services", "").find("\r\n\r\n{\"data\":[]}"), std::string::npos);
  // The script is spent.
  EXPECT_NE(exchange(port, "POST", "/v1/chat/completions", "{}").find("no scripted reply"), std::string::npos);

  // Stopped before the log is read, so no line can be added meanwhile. Exit code 0 shows that the
  // program handles SIGTERM and ends by itself.
  EXPECT_EQ(program.stop(), 0);
  std::string log = read_file(dir.path() / "requests.jsonl");
  // The first line belongs to the warm-up, so the comparison starts after its newline.
  auto second_line = log.find('\n') + 1;
  // The inner find gives the end of the second line and the outer one the end of the third; the
  // length covers both lines with their newlines.
  EXPECT_EQ(log.substr(second_line, log.find('\n', log.find('\n', second_line) + 1) + 1 - second_line),
            "{\"method\":\"POST\",\"path\":\"/v1/chat/completions\",\"authorization\":\"Bearer access-1\","
            "\"body\":\"{\\\"stream\\\":true}\"}\n"
            "{\"method\":\"POST\",\"path\":\"/oauth2/token\",\"authorization\":null,"
            "\"body\":\"grant_type=refresh_token&refresh_token=refresh-1\"}\n");
  // One line for each exchange above, whether scripted, answered aside or refused: five chat
  // requests would be too many, it is four, plus two for tokens and two listings.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8);
}

TEST(FakeGatewayProgramTest, BadScriptEndsWithItsLine) {
  TempDir dir;
  Program program(dir, "reply\nnonsense here\n");
  // The program ends without writing a port, which port() notices by reaping it, so the exit code
  // 1 below comes from the status kept there.
  EXPECT_EQ(program.port(), 0);
  EXPECT_EQ(program.stop(), 1);
  EXPECT_EQ(read_file(dir.path() / "stderr"),
            "error: " + (dir.path() / "script").string() + ": line 2: unknown directive `nonsense`\n");
}

}  // namespace
}  // namespace dovek_testing::gateway_script
