/*
 * Pins the bootstrap URL rule, the event state machine and the follower that joins them to a
 * watch. The plain tests call valid_bootstrap, apply and read_preview_event directly on literal
 * lines, sharing the URL and id constants below. The fixture then runs follow_events on a runtime:
 * a sender feeds a line channel, the follower publishes into a PreviewWatch, and a watcher task
 * copies what it sees into a vector. That vector is compared whole, so a missing, extra or
 * reordered publication fails the test.
 */
#include "dovek-tools/workspace/canvas/protocol.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-tools/workspace/shell_process/line_channel.h"
#include "testing/block_on.h"

namespace dovek_tools::canvas::protocol {
namespace {

// Must stay defined before kUrl, which is built from it: globals in one source file are
// initialized in the order they appear.
const std::string kToken(64, 'a');
const std::string kUrl = "http://127.0.0.1:4173/_velmora/canvas/open?" + kToken;
const std::string kId = "0123456789abcdef0123456789abcdef";

// Each refused URL but the last departs from kUrl in one part, so a failure points at the part
// that slipped. The edges come in pairs: port 1024 passes and 1023 does not, 64 hex digits pass
// and 63 or 65 do not. The second case also shows that upper-case digits count as hex.
TEST(CanvasBootstrap, OnlyLoopbackOpenUrlsWithATokenPass) {
  struct Case {
    std::string url;
    bool valid;
  } cases[] = {
      {kUrl, true},
      {"http://127.0.0.1:1024/_velmora/canvas/open?" + std::string(32, 'F') + std::string(32, '9'), true},
      {"http://localhost:4173/_velmora/canvas/open?" + kToken, false},
      {"https://127.0.0.1:4173/_velmora/canvas/open?" + kToken, false},
      {"http://127.0.0.1:80/_velmora/canvas/open?" + kToken, false},
      {"http://127.0.0.1:1023/_velmora/canvas/open?" + kToken, false},
      {"http://127.0.0.1/_velmora/canvas/open?" + kToken, false},
      {"http://me@127.0.0.1:4173/_velmora/canvas/open?" + kToken, false},
      {"http://127.0.0.1:4173/_velmora/canvas/open?" + kToken + "#x", false},
      {"http://127.0.0.1:4173/_velmora/canvas/open?" + std::string(63, 'a'), false},
      {"http://127.0.0.1:4173/_velmora/canvas/open?" + std::string(65, 'a'), false},
      {"http://127.0.0.1:4173/_velmora/canvas/open?" + std::string(63, 'a') + "g", false},
      {"http://127.0.0.1:4173/_velmora/canvas/shutdown?" + kToken, false},
      {"http://127.0.0.1:4173/_velmora/canvas/open", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_bootstrap(c.url), c.valid) << c.url;
}

// An unreadable line records a failure and yields a default event of kind Other; ASSERT_TRUE would
// not compile here, since it returns without a value.
PreviewEvent event(std::string_view line) {
  auto e = read_preview_event(line);
  EXPECT_TRUE(e) << line;
  return e ? *e : PreviewEvent{};
}

// Id and url are pasted in without escaping, so neither may hold a quote or a backslash.
std::string listening(std::string_view id, std::string_view url) {
  return R"({"version":1,"event":"canvas_listening","data":{"id":")" + std::string(id) + R"(","url":")" +
         std::string(url) + R"("}})";
}

TEST(CanvasProtocol, TheStateMachineAcceptsOneAnnouncementAndFollowsTheBuilds) {
  State s;
  // Comparing with true or false demands a result that holds that very value. EXPECT_FALSE on the
  // result itself, as used further down, asks something else: that it holds an error. An ignored
  // event, which holds false, would not satisfy it.
  EXPECT_EQ(apply(s, event(R"({"version":1,"event":"ready"})"), kId), true);
  EXPECT_FALSE(s.url);
  EXPECT_EQ(s.revision, 0u);
  EXPECT_EQ(apply(s, event(R"({"version":1,"event":"what","data":[1]})"), kId), false);
  ASSERT_EQ(apply(s, event(listening(kId, kUrl)), kId), true);
  EXPECT_EQ(s.url, kUrl);
  EXPECT_EQ(apply(s, event(R"({"version":1,"event":"rebuilding"})"), kId), true);
  EXPECT_EQ(s.status, Status::Rebuilding);
  EXPECT_EQ(apply(s, event(R"({"version":1,"event":"build_failed","data":null})"), kId), true);
  EXPECT_EQ(s.status, Status::Failed);
  EXPECT_EQ(apply(s, event(R"({"version":1,"event":"ready"})"), kId), true);
  EXPECT_EQ(s.status, Status::Ready);
  // The ready sent before the announcement left the revision at 0; the rebuild, the failure and
  // the ready after it add one together.
  EXPECT_EQ(s.revision, 1u);
  // A second announcement, even the same one, ends the preview.
  EXPECT_FALSE(apply(s, event(listening(kId, kUrl)), kId));

  // A revision that cannot be counted up any further ends the preview instead of wrapping to 0.
  s.revision = UINT64_MAX;
  EXPECT_FALSE(apply(s, event(R"({"version":1,"event":"ready"})"), kId));

  // Three ways to fail on the first event: a foreign id, a URL outside the rule, and a failed
  // build before any announcement. The same build_failed was handled above, once the URL was
  // known.
  for (const auto& line : {listening("ffffffffffffffffffffffffffffffff", kUrl),
                           listening(kId, "http://localhost:4173/_velmora/canvas/open?" + kToken),
                           std::string(R"({"version":1,"event":"build_failed","data":{}})")}) {
    State fresh;
    auto r = apply(fresh, event(line), kId);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().message(), kCouldNotStart);
  }
}

TEST(CanvasProtocol, EventLinesNeedTheirRequiredData) {
  // Data may also be a two-item array, read as id and then url; the unknown key "extra" does not
  // matter.
  auto pair = read_preview_event(R"({"version":1,"event":"canvas_listening","data":["a","b"],"extra":3})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->kind, PreviewEvent::Kind::Listening);
  EXPECT_EQ(pair->id, "a");
  EXPECT_EQ(pair->url, "b");
  for (const char* bad :
       {R"({"version":1,"event":"canvas_listening"})", R"({"version":1,"event":"canvas_listening","data":["a"]})",
        R"({"version":1,"event":"build_failed"})", R"({"event":"ready"})", R"({"version":"1","event":"ready"})",
        "plain log line", ""})
    EXPECT_FALSE(read_preview_event(bad)) << bad;
}

class Follower : public ::testing::Test {
 protected:
  // Feeds `lines` to a follower and gives every state it published, in order.
  std::vector<ProcessState> follow(std::vector<std::string> lines) {
    auto [tx, rx] = shell_process::structured_line_channel(32);
    auto watch = std::make_shared<PreviewWatch>();
    auto states = std::make_shared<std::vector<ProcessState>>();
    // Neither this coroutine lambda nor the two inside it capture anything. Parameters are moved
    // or copied into the coroutine's frame, while captures would stay in the lambda object and
    // could be gone by the time the coroutine resumes.
    auto run = [](shell_process::StructuredLineSender tx, std::shared_ptr<shell_process::StructuredLineReceiver> rx,
                  std::shared_ptr<PreviewWatch> watch, std::shared_ptr<std::vector<ProcessState>> states,
                  std::vector<std::string> lines) -> dovek_async::Async<void> {
      auto ex = co_await dovek_async::current_executor();
      auto follower = [](std::shared_ptr<shell_process::StructuredLineReceiver> rx,
                         std::shared_ptr<PreviewWatch> watch) -> dovek_async::Async<void> {
        // No server process stands behind the channel, hence the null manager and an arbitrary
        // process id.
        co_await follow_events(std::move(rx), kId, std::move(watch), nullptr, 1);
      };
      auto watcher = [](std::shared_ptr<PreviewWatch> watch,
                        std::shared_ptr<std::vector<ProcessState>> states) -> dovek_async::Async<void> {
        uint64_t seen = 0;
        // The follower publishes Exited and closes right after, so the watch may already be closed
        // when the watcher wakes. The version test keeps the loop going until that last state is
        // copied.
        while (!watch->closed() || watch->version() != seen) {
          co_await watch->changed(seen);
          // Woken by the close alone: there is no new value to record.
          if (watch->version() == seen) break;
          seen = watch->version();
          states->push_back(watch->get());
        }
      };
      // Lines go one at a time, each read before the next is sent, so no publication is missed.
      auto watching = dovek_async::spawn(ex, watcher(watch, states));
      auto following = dovek_async::spawn(ex, follower(std::move(rx), watch));
      for (auto& l : lines) {
        const uint64_t before = states->size();
        if (!co_await tx.send(std::move(l))) break;
        // Waits about 100 ms at most (50 rounds of 2 ms). An ignored event publishes nothing and
        // uses up the whole wait before the next line goes out.
        for (int i = 0; i < 50 && states->size() == before && !watch->closed(); ++i)
          co_await dovek_async::sleep_for(std::chrono::milliseconds(2));
      }
      { auto gone = std::move(tx); }
      // The sender has to be destroyed before this join. With an empty list, the end of the output
      // is the only thing that ends the follower.
      co_await following.join();
      co_await watching.join();
    };
    dovek_testing::block_on_value(
        rt.executor(),
        [](auto op) -> dovek_async::Async<int> {
          co_await std::move(op);
          co_return 0;
        }(run(std::move(tx), std::make_shared<shell_process::StructuredLineReceiver>(std::move(rx)), watch, states,
                    std::move(lines))));
    return *states;
  }
  dovek_async::Runtime rt{1};
};

TEST_F(Follower, PublishesHandledEventsAndEndsAtTheFirstUnusableLine) {
  const ProcessState starting{ProcessState::Starting{}}, exited{ProcessState::Exited{}};
  auto ready = [](uint64_t revision, Status status) {
    return ProcessState{ProcessState::Ready{.url = kUrl, .revision = revision, .status = status}};
  };
  auto states = follow({R"({"version":1,"event":"ready"})", R"({"version":1,"event":"other"})", listening(kId, kUrl),
                        R"({"version":1,"event":"rebuilding"})", R"({"version":1,"event":"ready"})",
                        R"({"version":2,"event":"ready"})", R"({"version":1,"event":"ready"})"});
  // Seven lines give five states. The first ready is handled without a URL and so publishes
  // Starting, "other" publishes nothing, the version 2 line ends the preview, and the ready behind
  // it has no effect.
  EXPECT_EQ(states, (std::vector<ProcessState>{starting, ready(0, Status::Ready), ready(0, Status::Rebuilding),
                                               ready(1, Status::Ready), exited}));

  EXPECT_EQ(follow({"not json", listening(kId, kUrl)}), std::vector<ProcessState>{exited});
  EXPECT_EQ(follow({listening(kId, kUrl), listening(kId, kUrl)}),
            (std::vector<ProcessState>{ready(0, Status::Ready), exited}));
  // No line at all: the end of the output is enough to publish Exited.
  EXPECT_EQ(follow({}), std::vector<ProcessState>{exited});
}

}  // namespace
}  // namespace dovek_tools::canvas::protocol
