/*
 * Runs the child-rpc pieces together against real shell children. In the first test requests go
 * out through write_line, LineReader splits the answers, Calls matches them by id to the waiting
 * receivers, and stop collects the child. The second test looks at writes that cannot finish,
 * because the child does not read or is gone. All asynchronous work runs on a runtime made in each
 * test.
 */
#include "child-rpc/line_writer.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/fd_stream.h"
#include "async/runtime.h"
#include "async/task.h"
#include "child-rpc/calls.h"
#include "child-rpc/launch.h"
#include "child-rpc/line_reader.h"
#include "child-rpc/stop.h"
#include "process/child.h"

namespace dovek_child_rpc {
namespace {

using namespace std::chrono_literals;

// No signals: the stage just waits up to 5 seconds for a child that exits by itself once its input
// is closed.
constexpr Stage kClosedInput[] = {{.signals = {}, .grace = 5s}};

std::shared_ptr<dovek_process::Child> start(const std::string& script) {
  auto child = launch({.program = "/bin/sh", .args = {"-c", script}});
  EXPECT_TRUE(child) << child.error().message();
  return std::move(*child);
}

// The id a line of the fake child answers, when it is a reply.
std::optional<uint64_t> reply_id(std::string_view line) {
  constexpr std::string_view prefix = R"({"id":)";
  if (!line.starts_with(prefix)) return std::nullopt;
  // stoull stops at the first character that is no digit, so "12,..." gives 12.
  return std::stoull(std::string(line.substr(prefix.size())));
}

// A child speaking JSON lines: a notification ahead of each reply, which it writes after the
// next request has come, so that answers arrive out of the order of the calls.
constexpr const char* kFakeChild = R"(
held=
while read -r line; do
  id=$(printf '%s' "$line" | sed 's/.*"id":\([0-9]*\).*/\1/')
  echo '{"method":"progress"}'
  if [ -n "$held" ]; then echo "{\"id\":$id,\"result\":\"second\"}"; echo "$held"; held=; else held="{\"id\":$id,\"result\":\"first\"}"; fi
done
[ -n "$held" ] && echo "$held"
exit 0
)";

TEST(ChildConnection, RepliesReachTheirCallersByIdAndTheRestGoesToTheHandler) {
  dovek_async::Runtime rt(1);
  auto child = start(kFakeChild);
  // The child leads its own group, so its pid is also the group's id.
  const pid_t group = child->pid();
  // The descriptors pass from the child to the streams, which is why the input is later closed
  // through `in` and not through the child.
  auto in = std::make_unique<dovek_async::FdStream>(rt.executor(), child->in.release());
  auto out = std::make_unique<dovek_async::FdStream>(rt.executor(), child->out.release());
  Calls<std::string, std::string> calls(/*first_id=*/1);
  auto [p1, r1] = dovek_async::reply_channel<std::string>();
  auto [p2, r2] = dovek_async::reply_channel<std::string>();
  auto [p3, r3] = dovek_async::reply_channel<std::string>();
  const uint64_t a = calls.add("a", std::move(p1)), b = calls.add("b", std::move(p2)),
                 c = calls.add("c", std::move(p3));
  (void)r3.abandon();

  // The third caller has given up before its request is sent. The request still goes out, and its
  // answer must find the call and not land in `unknown`.
  std::vector<std::string> others, unknown;
  auto talk = [&]() -> dovek_async::Async<void> {
    // The child prints a notification for each request, answers 2 and then 1 on the second, and
    // holds 3 until its input ends. That little output fits in the pipe, so all requests can be
    // written before anything is read.
    for (uint64_t id : {a, b, c}) {
      const std::string request = R"({"id":)" + std::to_string(id) +
                                  R"(,"method":"m"})"
                                  "\n";
      auto writing = write_line(*in, request, 5s);
      EXPECT_EQ((co_await std::move(writing)).how, Written::How::Done);
    }
    // Ends the child's read loop, so that it writes the answer it holds and exits. Without this
    // the loop below would wait for an end of output that never comes.
    in->close();
    LineReader lines(*out, {.max = 1024, .counts_newline = true});
    for (;;) {
      auto reading = lines.next();
      auto e = co_await std::move(reading);
      if (e.kind != LineEvent::Kind::Line) break;
      auto id = reply_id(e.text);
      if (!id) {
        others.emplace_back(e.text);
        continue;
      }
      std::string line(e.text);
      // The callback gets the value stored by add(), such as "a", and makes the reply "a:{...}".
      // False means that no call has this id.
      if (!calls.settle(*id, [&](const std::string& info) { return info + ":" + line; })) unknown.push_back(line);
    }
    auto stopping = stop(child, group, kClosedInput);
    co_await std::move(stopping);
  };
  dovek_async::spawn(rt.executor(), talk()).wait();

  EXPECT_EQ(dovek_async::spawn(rt.executor(), r1.receive()).wait(), R"(a:{"id":1,"result":"first"})");
  EXPECT_EQ(dovek_async::spawn(rt.executor(), r2.receive()).wait(), R"(b:{"id":2,"result":"second"})");
  EXPECT_TRUE(calls.empty()) << "the caller that gave up had its call settled all the same";
  EXPECT_EQ(others, std::vector<std::string>(3, R"({"method":"progress"})"));
  EXPECT_TRUE(unknown.empty());
  // The first answer removed the call, so the same id no longer matches.
  EXPECT_FALSE(calls.settle(a, [](const std::string&) { return std::string(); }))
      << "a second answer to an id finds no call";
  ASSERT_TRUE(child->status());
  EXPECT_EQ(dovek_process::ExitStatus{*child->status()}.code(), 0);
}

// SIGPIPE is ignored because its default action would kill the test process; the write then fails
// with EPIPE, seen here as broken_pipe.
TEST(ChildConnection, AWriteThatCannotGoEndsByTheCallersLimitOrTheFailure) {
  ::signal(SIGPIPE, SIG_IGN);
  dovek_async::Runtime rt(1);
  // 1 MiB is far more than a pipe holds by default, so the write cannot complete while nobody
  // reads.
  const std::string big(1 << 20, 'x');
  const struct {
    const char* name;
    const char* script;
    Written::How how;
  } cases[] = {
      {"a child that never reads", "exec sleep 30", Written::How::Late},
      {"a child gone", "exit 0", Written::How::Failed},
  };
  for (const auto& k : cases) {
    auto child = start(k.script);
    const pid_t group = child->pid();
    // Waiting for the exit first means that the pipe has lost its reader before the write begins.
    if (k.how == Written::How::Failed) (void)child->wait();
    dovek_async::FdStream in(rt.executor(), child->in.release());
    // The temporary string lives to the end of this full expression, past wait(), as write_line
    // keeps only a view of it.
    auto written = dovek_async::spawn(rt.executor(), write_line(in, big + "\n", 200ms)).wait();
    EXPECT_EQ(written.how, k.how) << k.name;
    if (k.how == Written::How::Failed) {
      EXPECT_EQ(written.error, std::errc::broken_pipe) << k.name;
    }
    const int sigkill[] = {SIGKILL};
    const Stage kill[] = {{.signals = sigkill, .grace = 1s}};
    dovek_async::spawn(rt.executor(), stop(child, group, kill)).wait();
  }
}

}  // namespace
}  // namespace dovek_child_rpc
