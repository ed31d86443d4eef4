/*
 * Checks the store against real files, links, locks and a second process in a temporary directory.
 * The usual course is to place a fake version, change something on disk or hold a lease, and then
 * see which call refuses and with which label or error kind. Labels matter because several checks
 * could refuse the same damage, and the label tells which one did. Assigning an error to a held
 * lease is how the tests let go of its lock.
 */
#include "dovek-toolchain/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dovek-toolchain/fixture_testing.h"
#include "testing/temp_home.h"
#include "text/ascii.h"

namespace dovek_toolchain::store {
namespace {

namespace fsys = std::filesystem;
using namespace testing_fixture;

class StoreTest : public ::testing::Test {
 protected:
  dovek_testing::TempDir dir;
  // Neither this path nor its parent `state` exists at first, so tests can also see how a missing
  // store behaves. The order of the members matters, as each initialiser uses the one before.
  fsys::path root = dir.path() / "state" / "toolchains";
  Store store{root};
  FakeToolchain tc;
};

TEST_F(StoreTest, LeaseOfAnInstalledVersion) {
  std::string rev = place_version(root, tc);
  auto lease = store.lease(rev);
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_EQ(lease->revision, rev);
  EXPECT_EQ(lease->dir, root / "versions" / rev);
  EXPECT_EQ(lease->visual_cache, root / "visual-cache");
  // A second lease shares; an exclusive lock waits for both to go.
  auto second = store.lease(rev);
  ASSERT_TRUE(second);
  EXPECT_TRUE(store.exclusive_lock(rev).error().is<Error::Busy>());
  // The assignment destroys the lease and closes its descriptor. The second lease has a lock of
  // its own, so the exclusive lock stays Busy until that one goes too.
  lease = std::unexpected(Error(Error::Absent{}));
  EXPECT_TRUE(store.exclusive_lock(rev).error().is<Error::Busy>());
  second = std::unexpected(Error(Error::Absent{}));
  EXPECT_TRUE(store.exclusive_lock(rev));
}

TEST_F(StoreTest, TamperedVersionsAreRefused) {
  struct Case {
    std::function<void(const fsys::path&)> tamper;
    std::string label;
  };
  // The labels also fix the order of the checks. Extra entries and the link are caught by the tree
  // walk before any file is examined, and the shortened `npm` fails on size although its digest
  // differs as well.
  Case cases[] = {
      {[](const fsys::path& d) { write_file(d / "node/extra", "x"); }, "unexpected installed file"},
      {[](const fsys::path& d) { write_file(d / "extra", "x"); }, "unexpected installed file"},
      {[](const fsys::path& d) { fsys::create_directory(d / "norv/empty"); }, "unexpected installed directory"},
      {[](const fsys::path& d) { ::chmod((d / "node/bin/node").c_str(), 0600); }, "executable permission"},
      {[](const fsys::path& d) {
         auto p = d / "node/bin/npm";
         std::string s = read_file(p);
         // Flipping one bit keeps the length, and the file is written back executable, so only the
         // digest can give the change away.
         s[2] ^= 1;
         write_file(p, s, 0700);
       },
       "installed file digest"},
      {[](const fsys::path& d) { write_file(d / "node/bin/npm", "#!/bin/sh\n", 0700); }, "installed file size"},
      {[](const fsys::path& d) {
         fsys::remove(d / "node/bin/node");
         fsys::create_symlink(d / "node/bin/npm", d / "node/bin/node");
       },
       "unexpected installed file"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh store, so damage from one cannot cause the refusal in the next.
    dovek_testing::TempDir d;
    Store s(d.path() / "toolchains");
    std::string rev = place_version(s.root(), tc);
    c.tamper(s.root() / "versions" / rev);
    auto lease = s.lease(rev);
    ASSERT_FALSE(lease) << c.label;
    EXPECT_EQ(lease.error().label(), c.label);
  }
}

TEST_F(StoreTest, LeaseRefusesBadRevisionsAndLinks) {
  std::string rev = place_version(root, tc);
  std::string upper = dovek_text::to_ascii_upper(rev);
  EXPECT_EQ(store.lease(upper).error().label(), "selected revision");
  // The text is well formed but names nothing installed, so it passes the revision check and fails
  // with ENOENT on disk.
  auto never = store.lease(std::string(64, 'c'));
  ASSERT_TRUE(never.error().is<Error::Io>());
  EXPECT_EQ(std::get<Error::Io>(never.error().value).error.raw_os_error(), ENOENT);
  fsys::remove(root / "locks" / rev);
  // The link leads to something that exists, so the refusal is for being a link and not for a
  // missing target. The shared and the exclusive path must both refuse it.
  fsys::create_symlink(root / "versions", root / "locks" / rev);
  EXPECT_EQ(store.lease(rev).error().label(), "expected a regular file");
  EXPECT_EQ(store.exclusive_lock(rev).error().label(), "expected a regular file");
}

TEST_F(StoreTest, SelectionAndStatus) {
  EXPECT_EQ(*store.status(), std::nullopt);
  EXPECT_TRUE(store.selected().error().is<Error::Absent>());
  std::string rev = place_version(root, tc);
  // Installing alone selects nothing.
  EXPECT_EQ(*store.status(), std::nullopt);
  ASSERT_TRUE(store.select(rev));
  EXPECT_EQ(read_file(root / "active"), rev);
  auto st = store.status();
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->revision, rev);
  EXPECT_EQ((*st)->cli_version, "1.4.0");
  EXPECT_EQ((*st)->node_version, "v22.1.0");
  EXPECT_TRUE((*st)->development);
  // The added newline makes 65 bytes, one above the bound. Prune fails as well, rather than
  // removing versions while the selection cannot be read.
  write_file(root / "active", rev + "\n");
  EXPECT_EQ(store.status().error().label(), "file size");
  EXPECT_EQ(store.selected().error().label(), "file size");
  EXPECT_EQ(store.prune().error().label(), "file size");
  // With 63 characters the text is within the size bound, so the revision check is the one to
  // refuse it.
  write_file(root / "active", rev.substr(1));
  EXPECT_EQ(store.selected().error().label(), "selected revision");
}

TEST_F(StoreTest, PruneKeepsSelectedAndLeasedVersions) {
  EXPECT_EQ(store.prune()->size(), 0u);
  EXPECT_FALSE(fsys::exists(root));
  std::string selected = place_version(root, tc);
  FakeToolchain other;
  // A different Node version gives this toolchain a revision of its own, so it sits beside the
  // first in the store.
  other.node_version = "v23.0.0";
  std::string leased = place_version(root, other);
  FakeToolchain third;
  third.npm_version = "11.0.0";
  std::string loose = place_version(root, third);
  fsys::create_directory(root / "versions" / "NOT-A-REVISION");
  std::string upper = dovek_text::to_ascii_upper(loose);
  fsys::create_directory(root / "versions" / upper);
  // This has the form of an abandoned staging folder: prefix, revision, dash, suffix. Prune must
  // delete it without listing it among the removed revisions.
  fsys::create_directory(root / ("preparing-" + loose + "-abc123"));
  ASSERT_TRUE(store.select(selected));
  auto lease = store.lease(leased);
  ASSERT_TRUE(lease);
  auto removed = store.prune();
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, std::vector<std::string>{loose});
  EXPECT_TRUE(fsys::exists(root / "versions" / selected));
  EXPECT_TRUE(fsys::exists(root / "versions" / leased));
  EXPECT_TRUE(fsys::exists(root / "versions" / "NOT-A-REVISION"));
  EXPECT_TRUE(fsys::exists(root / "versions" / upper));
  EXPECT_FALSE(fsys::exists(root / ("preparing-" + loose + "-abc123")));
  // Prune leaves the lock file behind. Deleting it could let two processes lock different files
  // under the same name.
  EXPECT_TRUE(fsys::exists(root / "locks" / loose));
  lease = std::unexpected(Error(Error::Absent{}));
  EXPECT_EQ(*store.prune(), std::vector<std::string>{leased});
  // With no selection nothing is protected any more, so the last version goes too.
  fsys::remove(root / "active");
  EXPECT_EQ(*store.prune(), std::vector<std::string>{selected});
}

// A lease belongs to the process holding it: while that process lives the version can be
// neither pruned nor replaced, and once it is killed, with no chance to let go, both go ahead.
TEST_F(StoreTest, ALeaseDiesWithItsProcess) {
  const std::string selected = place_version(root, tc);
  ASSERT_TRUE(store.select(selected));
  FakeToolchain other;
  other.node_version = "v23.0.0";
  const std::string leased = place_version(root, other);
  // The pipe tells the parent when the child has its lease; without it the parent could test the
  // lock too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    // The lease is taken after the fork, so the child alone holds its descriptor and its death
    // alone can release the lock.
    auto lease = store.lease(leased);
    // A failed lease is reported as `n`, which lets the parent fail at once instead of waiting for
    // a message.
    const char c = lease ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its writing end, so if the child dies early this read returns 0 and does
  // not hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(store.exclusive_lock(leased).error().is<Error::Busy>());
  // One version is selected and the other leased by the child, so nothing may be removed.
  EXPECT_TRUE(store.prune()->empty());
  ::kill(pid, SIGKILL);
  int status = 0;
  // Once the child has been collected, its descriptors are closed, so the checks below do not race
  // with its exit.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // This lease is a temporary that ends with the statement, so it does not stand in the way of the
  // prune that follows.
  EXPECT_TRUE(store.lease(leased));
  EXPECT_EQ(*store.prune(), std::vector<std::string>{leased});
  EXPECT_FALSE(fsys::exists(root / "versions" / leased));
  EXPECT_TRUE(fsys::exists(root / "versions" / selected));
}

TEST_F(StoreTest, ReadBounded) {
  fsys::create_directories(root);
  write_file(root / "f", std::string(64, 'x'));
  EXPECT_EQ(read_bounded(root / "f", 64)->size(), 64u);
  EXPECT_EQ(read_bounded(root / "f", 63).error().label(), "file size");
  // The kind is checked before the size, so a directory is refused for what it is.
  EXPECT_EQ(read_bounded(root, 63).error().label(), "expected a regular file");
  fsys::create_symlink(root / "f", root / "l");
  EXPECT_EQ(read_bounded(root / "l", 64).error().label(), "expected a regular file");
  EXPECT_TRUE(read_bounded(root / "missing", 64).error().is<Error::Io>());
}

// A FIFO put where a checked file was is refused at once, for reading as for a lock file.
TEST_F(StoreTest, OpenRegularRefusesAFifoWithoutWaiting) {
  fsys::create_directories(root);
  write_file(root / "f", "x");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(open_regular(root / "f", O_RDONLY | O_NOFOLLOW));
  // These are the flag sets the store uses for reading and for opening a lock file exclusively.
  for (int flags : {O_RDONLY | O_NOFOLLOW, O_RDWR | O_CREAT | O_NOFOLLOW}) {
    auto fd = open_regular(root / "fifo", flags, 0600);
    ASSERT_FALSE(fd) << flags;
    EXPECT_EQ(fd.error().label(), "expected a regular file") << flags;
  }
  EXPECT_TRUE(open_regular(root / "missing", O_RDONLY).error().is<Error::Io>());
}

TEST_F(StoreTest, LeaseEnvironment) {
  std::string rev = place_version(root, tc);
  auto lease = store.lease(rev);
  ASSERT_TRUE(lease);
  run::Command c;
  ASSERT_TRUE(lease->environment(c));
  const std::string d = lease->dir.native();
  EXPECT_EQ(*c.env["PATH"],
            d + "/node/bin:" + d + "/norv/compiler/node_modules/esbuild/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(*c.env["NORV_APP_DOVEK_TOOLCHAIN"], d + "/norv/compiler");
  EXPECT_EQ(*c.env["NORV_NO_UPDATE_CHECK"], "1");
  EXPECT_EQ(*c.env["NORV_MANAGED_TOOLCHAIN"], "1");
  EXPECT_EQ(*c.env["NORV_VISUAL_CACHE"], (root / "visual-cache").native());
  EXPECT_EQ(*c.env["NORV_TOOLCHAIN_REVISION"], rev);
  // `at` throws for a name that is absent from the map. The `[]` operator would insert an entry
  // without a value and pass even if the name had never been set.
  for (const char* gone :
       {"NODE_OPTIONS", "NODE_PATH", "ESBUILD_BINARY_PATH", "NPM_CONFIG_PREFIX", "npm_config_prefix"})
    EXPECT_EQ(c.env.at(gone), std::nullopt) << gone;
  EXPECT_TRUE(c.kill_on_drop);
  // This lease needs no real directory or lock, because building the environment does not touch
  // the disk.
  Lease colon{
      .visual_cache = lease->visual_cache, .dir = "/a:b", .manifest = lease->manifest, .revision = rev, .lock = {}};
  run::Command unchanged;
  EXPECT_EQ(colon.environment(unchanged).error().label(), "dependency path");
  // The refusal must come before the first variable is set, so a caller never gets a half-filled
  // command.
  EXPECT_TRUE(unchanged.env.empty());
}

}  // namespace
}  // namespace dovek_toolchain::store
