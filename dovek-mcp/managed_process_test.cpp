// The managed process under a built-in MCP server: which stdout lines it accepts, and how it
// is stopped and reaped.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/client/pipe_link.h"
#include "dovek-mcp/client/service.h"
#include "dovek-mcp/managed_stdio.h"
#include "formats/json_value.h"
#include "log/log.h"

namespace dovek_mcp {
namespace {

TEST(ManagedLineTest, Acceptance) {
  struct Case {
    std::string line;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", true},
      {R"({"jsonrpc":"2.0","method":"notifications/x"})", true},
      {R"({"jsonrpc":"2.0","id":1,"result":{}}   )", true},
      {"", false},
      {"not json", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{}} x)", false},
      {R"({"jsonrpc":"2.0"})", false},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"a\xff\"}", false},
      {R"({"id":1,"result":{}})", false},
      {R"({"jsonrpc":"1.0","id":1,"result":{}})", false},
      {R"({"jsonrpc":2,"id":1,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":true,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", false},
      {R"({"jsonrpc":"2.0","id":"a","result":{}})", true},
      {R"({"jsonrpc":"2.0","id":-1,"error":{"code":-1,"message":"m"}})", true},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true},
      {R"([{"jsonrpc":"2.0","method":"n"}])", false},
  };
  for (const auto& k : cases) EXPECT_EQ(client::accept_managed_line(k.line).has_value(), k.accepted) << k.line;
  // Blanks may stand before the message as after it.
  EXPECT_TRUE(client::accept_managed_line(" \t{\"jsonrpc\":\"2.0\",\"method\":\"n\"}"));
  // Nesting counts the message itself as the first level: 127 levels pass, 128 do not.
  auto nested = [](size_t levels) {
    return R"({"jsonrpc":"2.0","method":"n","params":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  EXPECT_TRUE(client::accept_managed_line(nested(127)));
  EXPECT_FALSE(client::accept_managed_line(nested(128)));
  EXPECT_EQ(client::accept_managed_line("{\"a\":\"\xff\"}").error(), "Unable to decode input as UTF8");
  std::string big = R"({"jsonrpc":"2.0","method":"n","params":{"p":")";
  std::string tail = R"("}})";
  big += std::string(client::kMaxMessageLineBytes - big.size() - tail.size(), 'a') + tail;
  EXPECT_TRUE(client::accept_managed_line(big));
  EXPECT_EQ(client::accept_managed_line(big + " ").error(), "max line length exceeded");
}

// The managed stream over a pipe: what ends it, and with which warning.
TEST(ManagedStreamTest, EndsAtTheEndOfInputOrTheFirstRejectedLine) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string message = R"({"jsonrpc":"2.0","method":"notifications/x"})";
  struct Case {
    std::string name, input;
    std::vector<std::string> rejected;
  };
  const Case cases[] = {
      {"a lone carriage return at the end is no line", message + "\r\n\r", {}},
      {"a last line without a line feed", message + "\n" + message, {}},
      {"a line that is not UTF-8", message + "\n\xff\n" + message + "\n", {"Unable to decode input as UTF8"}},
      {"a line too long",
       std::string(client::kMaxMessageLineBytes + 1, ' ') + "\n" + message + "\n",
       {"max line length exceeded"}},
  };
  dovek_async::Runtime rt(2);
  for (const auto& k : cases) {
    dovek_log::Capture capture;
    int out[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    dovek_fs::file::Fd out_read(out[0]), out_write(out[1]), in_read(in[0]), in_write(in[1]);
    std::promise<void> ended;
    client::PipeLinkOptions opts;
    opts.strict = true;
    opts.on_end = [&ended] { ended.set_value(); };
    auto service = std::make_shared<client::Service>(
        client::pipe_link(rt.executor(), std::move(in_write), std::move(out_read), std::move(opts)));
    service->start();
    std::thread writer([&] {
      std::string_view rest = k.input;
      while (!rest.empty()) {
        ssize_t n = ::write(out_write.get(), rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      (void)out_write.close();
    });
    ended.get_future().wait();
    writer.join();
    std::vector<std::string> rejected;
    for (const auto& e : capture.events())
      if (e.message == "managed MCP protocol stream rejected") rejected.push_back(e.fields.at(0).second);
    EXPECT_EQ(rejected, k.rejected) << k.name;
  }
}

// A read error on the server's output ends the managed stream with its text. A Unix socket whose
// peer closes with unread data fails the next read with a reset.
TEST(ManagedStreamTest, AReadErrorEndsTheStreamWithItsText) {
  ::signal(SIGPIPE, SIG_IGN);
  dovek_async::Runtime rt(2);
  dovek_log::Capture capture;
  int s[2], in[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  dovek_fs::file::Fd out_read(s[0]), peer(s[1]), in_read(in[0]), in_write(in[1]);
  ASSERT_EQ(::write(out_read.get(), "x", 1), 1);
  (void)peer.close();
  std::promise<void> ended;
  client::PipeLinkOptions opts;
  opts.strict = true;
  opts.on_end = [&ended] { ended.set_value(); };
  auto service = std::make_shared<client::Service>(
      client::pipe_link(rt.executor(), std::move(in_write), std::move(out_read), std::move(opts)));
  service->start();
  ended.get_future().wait();
  std::vector<std::string> rejected;
  for (const auto& e : capture.events())
    if (e.message == "managed MCP protocol stream rejected") rejected.push_back(e.fields.at(0).second);
  EXPECT_EQ(rejected, std::vector<std::string>{std::error_code(ECONNRESET, std::generic_category()).message()});
}

// Messages sent from several threads at once each go out as one whole line, those of one sender
// in the order it sent them; after the close nothing more goes out.
TEST(ManagedStreamTest, MessagesFromSeveralThreadsGoOutWholeInTheirOrder) {
  ::signal(SIGPIPE, SIG_IGN);
  dovek_async::Runtime rt(2);
  int out[2], in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  dovek_fs::file::Fd out_read(out[0]), out_write(out[1]), in_read(in[0]), in_write(in[1]);
  client::PipeLinkOptions opts;
  opts.strict = true;
  int ends = 0;
  opts.on_end = [&ends] { ++ends; };
  auto service = std::make_shared<client::Service>(
      client::pipe_link(rt.executor(), std::move(in_write), std::move(out_read), std::move(opts)));
  service->start();
  // Well within a pipe's buffer, so that the senders never wait for the reader.
  constexpr int kSenders = 4, kEach = 150;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&service, t] {
      for (int k = 0; k < kEach; ++k) service->notify(std::to_string(t) + "/" + std::to_string(k), std::nullopt);
    });
  for (auto& s : senders) s.join();
  std::string buf;
  std::vector<int> next(kSenders, 0);
  int lines = 0;
  while (lines < kSenders * kEach) {
    char chunk[4096];
    ssize_t n = ::read(in_read.get(), chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1), ++lines) {
      auto v = dovek_formats::json::parse(std::string_view(buf).substr(0, nl));
      ASSERT_TRUE(v) << buf.substr(0, nl);
      const auto* m = v->find("method");
      ASSERT_TRUE(m && m->is_string()) << buf.substr(0, nl);
      const std::string& name = m->as_string();
      int t = std::stoi(name.substr(0, name.find('/')));
      EXPECT_EQ(std::stoi(name.substr(name.find('/') + 1)), next.at(t)++) << name;
    }
  }
  EXPECT_EQ(next, std::vector<int>(kSenders, kEach));
  service->close("connection closed");
  service->notify("late", std::nullopt);
  service.reset();
  EXPECT_EQ(ends, 1);
  // Once the link has gone its end of the pipe is closed: the late message never went out.
  for (;;) {
    char c;
    ssize_t n = ::read(in_read.get(), &c, 1);
    if (n == 0) break;
    ASSERT_GT(n, 0);
    ADD_FAILURE() << "a byte after the close";
  }
}

TEST(ManagedProcessTest, GracefulStopReapsOnce) {
  dovek_async::Runtime rt(1);
  stdio_launch::Command cmd{"/bin/sh", {"-c", "sleep 30"}, "/", {}};
  auto spawned = managed_stdio::ManagedProcess::spawn(cmd, true);
  ASSERT_TRUE(spawned) << spawned.error().message();
  auto p = spawned->process;
  p->start_stop();
  p->start_stop();
  auto outcome = dovek_async::spawn(rt.executor(), p->stopped().wait()).wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->has_value());
}

TEST(ManagedProcessTest, DroppingTheHandleStopsTheChildAndWakesItsWaiter) {
  dovek_async::Runtime rt(1);
  for (bool graceful : {false, true}) {
    stdio_launch::Command cmd{"/bin/sh", {"-c", "sleep 30"}, "/", {}};
    auto spawned = managed_stdio::ManagedProcess::spawn(cmd, graceful);
    ASSERT_TRUE(spawned) << spawned.error().message();
    int pid = spawned->process->pid();
    managed_stdio::StopCell exit_status = spawned->process->stopped();
    auto waiting = dovek_async::spawn(rt.executor(), exit_status.wait());
    spawned->process.reset();
    auto outcome = waiting.wait();
    ASSERT_TRUE(outcome) << "the exit channel was closed before the stop was reported";
    EXPECT_TRUE(outcome->has_value()) << outcome->error();
    EXPECT_NE(::kill(pid, 0), 0) << "the child is stopped and reaped";
  }
}

// The stop may be asked for from several threads at once, while others ask whether the child has
// exited: one of them stops it, and the outcome is published once.
TEST(ManagedProcessTest, StopsFromSeveralThreadsAtOnceStopOnce) {
  dovek_async::Runtime rt(1);
  stdio_launch::Command cmd{"/bin/sh", {"-c", "sleep 30"}, "/", {}};
  auto spawned = managed_stdio::ManagedProcess::spawn(cmd, false);
  ASSERT_TRUE(spawned) << spawned.error().message();
  auto p = spawned->process;
  int pid = p->pid();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([p, i] {
      if (i % 2 == 0) (void)p->has_exited();
      p->start_stop();
      EXPECT_TRUE(p->has_exited());
    });
  for (auto& t : threads) t.join();
  auto outcome = dovek_async::spawn(rt.executor(), p->stopped().wait()).wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->has_value()) << outcome->error();
  EXPECT_NE(::kill(pid, 0), 0) << "the child is stopped and reaped";
}

// A reaper that its runtime's end stops before any stop request closes the outcome without a
// value; the handle, dropped later, stops and reaps the child itself.
TEST(ManagedProcessTest, AfterTheReaperHasGoneTheDropReapsTheChild) {
  std::shared_ptr<managed_stdio::ManagedProcess> p;
  {
    dovek_async::Runtime rt(1);
    stdio_launch::Command cmd{"/bin/sh", {"-c", "sleep 30"}, "/", {}};
    auto spawned = managed_stdio::ManagedProcess::spawn(cmd, true);
    ASSERT_TRUE(spawned) << spawned.error().message();
    p = spawned->process;
  }
  int pid = p->pid();
  managed_stdio::StopCell cell = p->stopped();
  dovek_async::Runtime rt(1);
  EXPECT_FALSE(dovek_async::spawn(rt.executor(), cell.wait()).wait().has_value());
  EXPECT_FALSE(p->has_exited());
  p.reset();
  EXPECT_NE(::kill(pid, 0), 0) << "the child is stopped and reaped";
}

}  // namespace
}  // namespace dovek_mcp
