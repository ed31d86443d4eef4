// The managed process under a built-in MCP server: which stdout lines it accepts, and how it
// is stopped and reaped.

#include <signal.h>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/client/pipe_link.h"
#include "dovek-mcp/managed_stdio.h"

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
  };
  for (const auto& k : cases) EXPECT_EQ(client::accept_managed_line(k.line).has_value(), k.accepted) << k.line;
  std::string big = R"({"jsonrpc":"2.0","method":"n","params":{"p":")";
  std::string tail = R"("}})";
  big += std::string(client::kMaxMessageLineBytes - big.size() - tail.size(), 'a') + tail;
  EXPECT_TRUE(client::accept_managed_line(big));
  EXPECT_FALSE(client::accept_managed_line(big + " "));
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

}  // namespace
}  // namespace dovek_mcp
