#include "dovek-toolchain/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-toolchain/fixture_testing.h"
#include "dovek-toolchain/run.h"
#include "dovek-toolchain/store.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"
#include "text/ascii.h"

namespace dovek_toolchain::host {
namespace {

namespace fsys = std::filesystem;
using namespace testing_fixture;
using dovek_execution_contracts::cancel::CancelToken;

class HostTest : public ::testing::Test {
 protected:
  // The program at <dir>/app/velmora with its bundle beside it.
  void bundle(const Published& p, bool development = true, std::string pin = {}) {
    fsys::create_directories(exe.parent_path() / "norv-toolchain");
    write_file(exe.parent_path() / "norv-toolchain" / "toolchain.json", p.manifest);
    write_file(exe.parent_path() / "norv-toolchain" / "norv.tar.gz", p.archive);
    if (pin.empty())
      pin = "{\"target\":\"aarch64-apple-darwin\",\"manifestSha256\":\"" + p.revision +
            "\",\"development\":" + (development ? "true" : "false") + "}";
    write_file(exe.parent_path() / "norv-toolchain" / "pin.json", pin);
  }
  // Bundles `p` and keeps its revision busy in the store: an exclusive lock on it, held until
  // the descriptor closes.
  [[nodiscard]] std::expected<dovek_fs::file::Fd, Error> bundle_busy(const Published& p) {
    bundle(p);
    store::Store st(store);
    if (auto ready = st.prepare_root(); !ready) return std::unexpected(ready.error());
    return st.exclusive_lock(p.revision);
  }
  dovek_testing::TempDir dir;
  fsys::path exe = dir.path() / "app" / "velmora";
  fsys::path state = dir.path() / "state";
  fsys::path store = state / "toolchains";
  FakeToolchain tc;
};

TEST_F(HostTest, LauncherScriptAndLinks) {
  fsys::path odd_exe = dir.path() / "my app" / "velmora";
  auto host = std::make_shared<Host>(odd_exe, store);
  auto norv = host->launcher();
  ASSERT_TRUE(norv) << norv.error().to_string();
  EXPECT_EQ(norv->filename(), "norv");
  EXPECT_EQ(norv->parent_path().parent_path(), state);
  EXPECT_TRUE(norv->parent_path().filename().native().starts_with("norv-launcher-"));
  EXPECT_EQ(norv->parent_path().filename().native().size(), 20u);
  EXPECT_EQ(read_file(*norv),
            "#!/bin/sh\nexec '" + odd_exe.native() + "' toolchain host-run --store " + store.native() + " -- \"$@\"\n");
  struct stat a {
  }, b{}, c{};
  ASSERT_EQ(::stat(norv->c_str(), &a), 0);
  ASSERT_EQ(::stat((norv->parent_path() / "hx").c_str(), &b), 0);
  ASSERT_EQ(::stat((norv->parent_path() / "harlex").c_str(), &c), 0);
  EXPECT_EQ(a.st_mode & 0777, 0700u);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_ino, c.st_ino);
  EXPECT_EQ(a.st_nlink, 3u);
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Remembered, not rewritten.
  fsys::remove(*norv);
  EXPECT_EQ(*host->launcher(), *norv);
  EXPECT_FALSE(fsys::exists(*norv));
  fsys::path folder = norv->parent_path();
  host.reset();
  EXPECT_FALSE(fsys::exists(folder));
}

// What a signal handler does in place of the destructors: the live hosts' folders go, and a
// folder noted by a host already gone is not touched again.
TEST_F(HostTest, LaunchersRemovedAtOnceAreTheLiveHostsOnes) {
  auto gone = std::make_shared<Host>(exe, store);
  ASSERT_TRUE(gone->launcher());
  gone.reset();
  auto live = std::make_shared<Host>(exe, store);
  auto norv = live->launcher();
  ASSERT_TRUE(norv);
  // A folder of the same shape that no host of this program wrote.
  const fsys::path other = state / "norv-launcher-other1";
  fsys::create_directories(other);
  write_file(other / "norv", "");
  remove_launchers_now();
  EXPECT_FALSE(fsys::exists(norv->parent_path()));
  EXPECT_TRUE(fsys::exists(other / "norv"));
}

TEST_F(HostTest, LauncherRefusesBadPaths) {
  EXPECT_EQ(Host("velmora", store).launcher().error().label(), "host launch paths");
  EXPECT_EQ(Host(exe, "toolchains").launcher().error().label(), "host launch paths");
  EXPECT_EQ(Host("", store).launcher().error().label(), "host launch paths");
  EXPECT_EQ(Host(exe, "/").launcher().error().label(), "host state root");
  EXPECT_FALSE(fsys::exists(state));
  EXPECT_EQ(Host(exe, state / "bad\xff").launcher().error().label(), "host launch paths");
  for (const auto& e : fsys::directory_iterator(state)) ADD_FAILURE() << e.path();
}

TEST_F(HostTest, PinRefusals) {
  Published p = publish(tc);
  struct Case {
    std::string pin;
    std::string text;
  };
  const std::string good_prefix = "{\"target\":\"aarch64-apple-darwin\",\"manifestSha256\":\"" + p.revision + "\"";
  std::string upper = dovek_text::to_ascii_upper(p.revision);
  Case cases[] = {
      {good_prefix + ",\"development\":true}" + std::string(1025, ' '), Error(Error::BundleMissing{}).to_string()},
      {good_prefix + ",\"development\":true,\"x\":1}", "Invalid toolchain manifest: "},
      {good_prefix + "}", "Invalid toolchain manifest: "},
      {"{\"target\":\"x86_64\",\"manifestSha256\":\"" + p.revision + "\",\"development\":true}",
       Error(Error::Unsupported{}).to_string()},
      {"{\"target\":\"aarch64-apple-darwin\",\"manifestSha256\":\"" + upper + "\",\"development\":true}",
       "Toolchain verification failed: bundled manifest pin."},
  };
  for (const auto& c : cases) {
    bundle(p, true, c.pin);
    Host host(exe, store);
    auto r = block(host.lease_bundled_toolchain(CancelToken()));
    ASSERT_FALSE(r) << c.pin;
    EXPECT_TRUE(r.error().to_string().starts_with(c.text)) << r.error().to_string();
  }
  fsys::remove(exe.parent_path() / "norv-toolchain" / "pin.json");
  EXPECT_TRUE(block(Host(exe, store).lease_bundled_toolchain(CancelToken())).error().is<Error::BundleMissing>());
}

TEST_F(HostTest, InstallsThePinnedToolchainOnceAndKeepsTheLease) {
  Published p = publish(tc);
  bundle(p);
  Host host(exe, store);
  auto first = block(host.lease_bundled_toolchain(CancelToken()));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ((*first)->revision, p.revision);
  // The lease is held: the version cannot be locked exclusively.
  EXPECT_TRUE(store::Store(store).exclusive_lock(p.revision).error().is<Error::Busy>());
  fsys::remove_all(exe.parent_path() / "norv-toolchain");
  auto second = block(host.lease_bundled_toolchain(CancelToken()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(block(host.lease_bundled_toolchain(cancelled)).error().is<Error::Cancelled>());
}

[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<const store::Lease>, Error>> lease_and_mark(
    const Host& host, std::atomic<bool>* done) {
  auto leasing = host.lease_bundled_toolchain(CancelToken());
  auto lease = co_await std::move(leasing);
  *done = true;
  co_return lease;
}

// The pin and the store are read on the blocking pool: while the pool is busy (a slow or hung
// file system under the bundle or the store) the loop goes on serving and the lease waits.
TEST_F(HostTest, ThePinAndTheLeaseAreReadOnTheBlockingPool) {
  Published p = publish(tc);
  bundle(p);
  ASSERT_TRUE(block(Host(exe, store).lease_bundled_toolchain(CancelToken())));  // installed
  dovek_async::Runtime rt(1, 1);
  Host host(exe, store);
  std::atomic<bool> done{false};
  std::optional<dovek_async::TaskHandle<std::expected<std::shared_ptr<const store::Lease>, Error>>> leasing;
  {
    dovek_testing::HeldPool pool(rt);
    leasing.emplace(dovek_async::spawn(rt.executor(), lease_and_mark(host, &done)));
    EXPECT_FALSE(dovek_testing::done_after_turns(rt.loop(0), done));
  }
  auto lease = leasing->wait();
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_EQ((*lease)->revision, p.revision);
}

// A host that goes on a loop has its launcher folder removed on the blocking pool: while the pool
// is busy (a slow or hung file system under the state root) the loop has left the folder alone;
// it goes once the pool is free.
TEST_F(HostTest, AHostGoneOnALoopRemovesItsLauncherOnTheBlockingPool) {
  auto host = std::make_shared<Host>(exe, store);
  auto norv = host->launcher();
  ASSERT_TRUE(norv) << norv.error().to_string();
  const fsys::path folder = norv->parent_path();
  dovek_async::Runtime rt(1, 1);
  {
    dovek_testing::HeldPool pool(rt);
    rt.block_on([&host] { host.reset(); });
    EXPECT_TRUE(fsys::exists(folder));
  }
  EXPECT_TRUE(dovek_testing::wait_until([&] { return !fsys::exists(folder); }));
}

// A runtime that stops drops what its pool has not run: a removal dropped so is done as the pool
// goes, and leaves no folder behind.
TEST_F(HostTest, ALauncherRemovalThePoolDropsIsDoneAsThePoolGoes) {
  auto host = std::make_shared<Host>(exe, store);
  auto norv = host->launcher();
  ASSERT_TRUE(norv) << norv.error().to_string();
  const fsys::path folder = norv->parent_path();
  auto rt = std::make_unique<dovek_async::Runtime>(1, 1);
  std::promise<void> entered, release;
  dovek_async::post(rt->blocking_executor(), [&entered, held = release.get_future().share()] {
    entered.set_value();
    held.wait();
  });
  entered.get_future().wait();
  rt->block_on([&host] { host.reset(); });
  rt->stop();
  release.set_value();
  rt.reset();
  EXPECT_FALSE(fsys::exists(folder));
}

// Written for a caller on a loop, the launcher is written on the blocking pool, once.
TEST_F(HostTest, TheAwaitedLauncherIsWrittenOnTheBlockingPool) {
  Host host(exe, store);
  dovek_async::Runtime rt(1, 1);
  std::atomic<bool> done{false};
  auto write = [](const Host& h, std::atomic<bool>* d) -> dovek_async::Async<std::expected<fsys::path, Error>> {
    auto writing = h.write_launcher();
    auto r = co_await std::move(writing);
    *d = true;
    co_return r;
  };
  std::optional<dovek_async::TaskHandle<std::expected<fsys::path, Error>>> writing;
  {
    dovek_testing::HeldPool pool(rt);
    writing.emplace(dovek_async::spawn(rt.executor(), write(host, &done)));
    EXPECT_FALSE(dovek_testing::done_after_turns(rt.loop(0), done));
  }
  auto written = writing->wait();
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_TRUE(fsys::exists(*written));
  EXPECT_EQ(host.launcher().value(), *written);
  EXPECT_EQ(block(host.write_launcher()).value(), *written);
}

TEST_F(HostTest, BusyInstallsAreRetriedUntilCancelled) {
  Published p = publish(tc);
  auto held = bundle_busy(p);
  ASSERT_TRUE(held) << held.error().to_string();
  dovek_async::Runtime rt{2, 2};
  CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    cancel.cancel();
  });
  Host host(exe, store);
  auto r = block(rt, host.lease_bundled_toolchain(cancel));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Cancelled>()) << r.error().debug();
  // Once the lock is free the next call installs.
  held = std::unexpected(Error(Error::Absent{}));
  EXPECT_TRUE(block(Host(exe, store).lease_bundled_toolchain(CancelToken())));
}

// A caller that stops waiting while the one initialisation runs gives its turn back: the next
// caller of the same host installs instead of waiting for a permit nobody holds.
TEST_F(HostTest, AnAbandonedInitialisationLetsTheNextCallerTry) {
  Published p = publish(tc);
  auto held = bundle_busy(p);
  ASSERT_TRUE(held) << held.error().to_string();
  dovek_async::Runtime rt{2, 2};
  Host host(exe, store);
  using Leased = std::expected<std::shared_ptr<const store::Lease>, Error>;
  auto abandoned = [&]() -> dovek_async::Async<size_t> {
    std::optional<Leased> out;
    // The install keeps finding the revision busy, so the lease is still waiting when the timer
    // ends the race.
    auto race = dovek_async::first_of(dovek_async::into(host.lease_bundled_toolchain(CancelToken()), out),
                                      dovek_async::sleep_for(std::chrono::milliseconds(300)));
    co_return co_await std::move(race);
  };
  ASSERT_EQ(block(rt, abandoned()), 1u);
  held = std::unexpected(Error(Error::Absent{}));
  // Bounded only so that a host stuck on the lost permit fails instead of hanging.
  auto again = [&]() -> dovek_async::Async<std::optional<Leased>> {
    std::optional<Leased> out;
    auto race = dovek_async::first_of(dovek_async::into(host.lease_bundled_toolchain(CancelToken()), out),
                                      dovek_async::sleep_for(std::chrono::seconds(30)));
    (void)co_await std::move(race);
    co_return out;
  };
  auto r = block(rt, again());
  ASSERT_TRUE(r) << "the second caller waited for the abandoned permit";
  ASSERT_TRUE(*r) << r->error().to_string();
  EXPECT_EQ((**r)->revision, p.revision);
}

TEST_F(HostTest, DevelopmentFlagMustMatchTheInstalledVersion) {
  Published p = publish(tc);
  bundle(p, true);
  ASSERT_TRUE(block(Host(exe, store).lease_bundled_toolchain(CancelToken())));
  bundle(p, false);
  auto r = block(Host(exe, store).lease_bundled_toolchain(CancelToken()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().label(), "bundled development policy");
}

TEST_F(HostTest, HostRunUsesThePinNotTheSelection) {
  Published p = publish(tc);
  bundle(p);
  auto refused = block(run::host_run(exe, store, {"deploy"}, CancelToken()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Error::CredentialsUnavailable>());
  // The pinned toolchain was leased (installed) before the refusal.
  EXPECT_TRUE(fsys::exists(store / "versions" / p.revision));
  fsys::remove(store / "active");
  auto ran = block(run::host_run(exe, store, {"capabilities"}, CancelToken()));
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_TRUE(ran->success());
}

}  // namespace
}  // namespace dovek_toolchain::host
