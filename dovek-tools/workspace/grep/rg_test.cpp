#include "dovek-tools/workspace/grep/rg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"

namespace dovek_tools::grep {
namespace {

namespace fs = std::filesystem;

TEST(FindRg, FirstExecutableAbsoluteEntry) {
  dovek_testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  for (const char* d : {"plain", "exec", "later", "rel/x"}) fs::create_directories(base / d);
  std::ofstream(base / "plain/rg") << "#!/bin/sh\n";  // not executable
  for (const char* d : {"exec", "later"}) {
    std::ofstream(base / d / "rg") << "#!/bin/sh\n";
    fs::permissions(base / d / "rg", fs::perms::owner_all);
  }
  fs::create_directories(base / "dir/rg");  // a directory named rg
  std::string b = base.string();
  struct Case {
    std::string path;
    std::optional<fs::path> want;
  } cases[] = {
      {b + "/plain:" + b + "/dir:" + b + "/exec:" + b + "/later", base / "exec/rg"},
      {b + "/later:" + b + "/exec", base / "later/rg"},
      {"", std::nullopt},
      {"::" + b + "/missing:", std::nullopt},
      // Relative and empty entries never count, whatever the working directory holds.
      {"exec:.:" + b + "/later", base / "later/rg"},
      {":" + b + "/exec", base / "exec/rg"},
  };
  fs::path old = fs::current_path();
  fs::current_path(base);
  for (const auto& c : cases) EXPECT_EQ(find_rg(c.path), c.want) << c.path;
  fs::current_path(old);
}

using Answer = std::expected<std::optional<fs::path>, std::string>;

// A discovery whose searches are counted, with the thread each ran on.
struct Counted {
  std::atomic<int> searches{0};
  std::atomic<std::thread::id> thread{};
  std::shared_ptr<RgDiscovery> discovery = std::make_shared<RgDiscovery>([this](std::string_view path) {
    ++searches;
    thread = std::this_thread::get_id();
    return path == "/has" ? std::optional<fs::path>("/has/rg") : std::nullopt;
  });
};

dovek_async::Async<Answer> locate(std::shared_ptr<RgDiscovery> d, RgDiscovery::Post post, std::string path,
                                  std::atomic<bool>* done) {
  auto op = d->locate(std::move(post), std::move(path));
  auto answer = co_await std::move(op);
  *done = true;
  co_return answer;
}

// The search runs on the pool, not on the loop that asks: while the pool is busy the loop goes
// on. Concurrent first uses share one search, and its answer, a failure too, stays.
TEST(RgDiscovery, SearchesOnceOnThePoolAndKeepsTheAnswer) {
  for (std::string first : {"/has", "/nowhere"}) {
    dovek_async::Runtime rt(1, 1);
    RgDiscovery::Post post = [ex = rt.blocking_executor()](std::function<void()> f) {
      dovek_async::post(ex, std::move(f));
    };
    Counted c;
    std::atomic<bool> done_a{false}, done_b{false};
    std::optional<dovek_async::TaskHandle<Answer>> a, b;
    {
      dovek_testing::HeldPool pool(rt);
      a.emplace(dovek_async::spawn(rt.loop(0).executor(), locate(c.discovery, post, first, &done_a)));
      b.emplace(dovek_async::spawn(rt.loop(0).executor(), locate(c.discovery, post, "/other", &done_b)));
      EXPECT_FALSE(dovek_testing::done_after_turns(rt.loop(0), done_a)) << "searched on the loop";
      EXPECT_EQ(c.searches, 0);
    }
    std::optional<fs::path> want;
    if (first == "/has") want = "/has/rg";
    EXPECT_EQ(a->wait(), Answer(want));
    EXPECT_EQ(b->wait(), Answer(want));
    std::atomic<bool> done{false};
    // Found missing stays missing, whatever PATH a later use brings.
    EXPECT_EQ(dovek_async::spawn(rt.loop(0).executor(), locate(c.discovery, post, "/has", &done)).wait(), Answer(want));
    EXPECT_EQ(c.discovery->get("/has"), want);
    EXPECT_EQ(c.searches, 1);
    EXPECT_NE(c.thread.load(), std::thread::id{});
    bool on_loop = false;
    rt.block_on([&] { on_loop = c.thread.load() == std::this_thread::get_id(); });
    EXPECT_FALSE(on_loop);
  }
}

// A pool that drops the search unrun (it is stopping) gives its reason, and the next use searches.
TEST(RgDiscovery, ASearchThePoolDroppedIsNotKept) {
  dovek_async::Runtime rt(1, 1);
  Counted c;
  std::atomic<bool> done{false};
  const RgDiscovery::Post stopping = [](std::function<void()>) {};
  auto dropped = dovek_async::spawn(rt.executor(), locate(c.discovery, stopping, "/has", &done));
  EXPECT_EQ(dropped.wait(), Answer(std::unexpected("the blocking work was dropped before it finished")));
  auto found = dovek_async::spawn(rt.executor(), locate(c.discovery, nullptr, "/has", &done));
  EXPECT_EQ(found.wait(), Answer(fs::path("/has/rg")));
  EXPECT_EQ(c.searches, 1);
}

}  // namespace
}  // namespace dovek_tools::grep
