#include "dovek-toolchain/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-toolchain/fixture_testing.h"
#include "formats/digest.h"
#include "testing/endless_body.h"
#include "testing/held_pool.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"
#include "text/ascii.h"

namespace dovek_toolchain::install {
namespace {

namespace fsys = std::filesystem;
using namespace testing_fixture;

class InstallTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::expected<std::string, Error> install(const std::string& source, const std::string& sha,
                                                          bool dev = true, InstallOptions options = {},
                                                          CancelToken cancel = {}) {
    return block(install_from_manifest(store, source, sha, dev, std::move(cancel), std::move(options)));
  }
  // Nothing but the store's own entries in its root.
  bool no_staging() const {
    if (!fsys::exists(store.root())) return true;
    for (const auto& e : fsys::directory_iterator(store.root()))
      if (e.path().filename().native().starts_with("preparing-")) return false;
    return true;
  }
  // Serves `p`'s manifest, and its archive with the first ten bytes at once and the rest only
  // after `stall`.
  static void serve_stalling(dovek_testing::HttpServer& server, const Published& p, std::chrono::milliseconds stall) {
    server.on("GET", "/rel/manifest.json",
              [&p](const auto&) { return dovek_testing::HttpResponse::text(200, p.manifest); });
    server.on("GET", "/rel/norv.tar.gz", [&p, stall](const auto&) {
      dovek_testing::HttpResponse r;
      r.chunks = std::vector<dovek_testing::HttpChunk>{{p.archive.substr(0, 10), std::chrono::milliseconds(0)},
                                                       {p.archive.substr(10), stall}};
      return r;
    });
  }
  dovek_testing::TempDir dir;
  store::Store store{dir.path() / "state" / "toolchains"};
  FakeToolchain tc;
};

TEST_F(InstallTest, InstallsFromALocalManifest) {
  Published p = publish(tc);
  fsys::path manifest = write_local(dir.path() / "bundle", p);
  auto r = install(manifest.native(), p.revision);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, p.revision);
  EXPECT_EQ(read_file(store.root() / "active"), p.revision);
  EXPECT_EQ(read_file(store.root() / "versions" / p.revision / "manifest.json"), p.manifest);
  struct stat st {};
  ASSERT_EQ(::stat((store.root() / "versions" / p.revision / "norv/bin/norv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((store.root() / "versions" / p.revision / "node/lib/node_modules/npm/bin/npm-cli.js").c_str(), &st),
            0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(no_staging());
  EXPECT_TRUE(store.lease(p.revision));
  // Installed and intact: probed and selected again without reading the source.
  fsys::remove_all(dir.path() / "bundle");
  EXPECT_TRUE(install("/nowhere/manifest.json", p.revision));
}

// A bare file name is a manifest in the working directory, with its archive beside it.
TEST_F(InstallTest, InstallsFromAManifestNamedInTheWorkingDirectory) {
  Published p = publish(tc);
  fsys::path manifest = write_local(dir.path() / "bundle", p);
  const fsys::path before = fsys::current_path();
  fsys::current_path(manifest.parent_path());
  auto r = install(manifest.filename().native(), p.revision);
  fsys::current_path(before);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, p.revision);
}

TEST_F(InstallTest, EarlyRefusals) {
  Published p = publish(tc);
  fsys::path manifest = write_local(dir.path() / "bundle", p);
  std::string upper = dovek_text::to_ascii_upper(p.revision);
  struct Case {
    std::string source, sha;
    bool dev;
    std::string label;
  };
  Case cases[] = {
      {manifest.native(), upper, true, "manifest digest"},
      {manifest.native(), p.revision.substr(1), true, "manifest digest"},
      {manifest.native(), p.revision + "0", true, "manifest digest"},
      {"http://127.0.0.1/m.json", p.revision, true, "manifest source must be local or HTTPS"},
      {"HTTPS://example/m.json", p.revision, true, "manifest source must be local or HTTPS"},
      {manifest.native(), p.revision, false, "development bundle requires explicit opt-in"},
      {manifest.native(), std::string(64, '0'), true, "manifest digest or size"},
  };
  for (const auto& c : cases) {
    auto r = install(c.source, c.sha, c.dev);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().label(), c.label);
  }
  EXPECT_FALSE(fsys::exists(store.root() / "versions"));
}

TEST_F(InstallTest, ArchiveChecks) {
  Published p = publish(tc);
  struct Case {
    std::function<void(const fsys::path&)> change;
    std::string label;
  };
  Case cases[] = {
      {[&](const fsys::path& d) {
         fsys::rename(d / "norv.tar.gz", d / "real.tar.gz");
         fsys::create_symlink(d / "real.tar.gz", d / "norv.tar.gz");
       },
       "expected a regular file"},
      {[&](const fsys::path& d) { write_file(d / "norv.tar.gz", p.archive + "x"); }, "archive size"},
      {[&](const fsys::path& d) {
         std::string a = p.archive;
         a[a.size() - 1] ^= 1;
         write_file(d / "norv.tar.gz", a);
       },
       "archive digest"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fsys::path d = dir.path() / ("b" + std::to_string(n++));
    write_local(d, p);
    c.change(d);
    auto r = install((d / "manifest.json").native(), p.revision);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().label(), c.label);
    EXPECT_TRUE(no_staging());
  }
  fsys::path bare = dir.path() / "bare";
  write_local(bare, p);
  fsys::remove(bare / "norv.tar.gz");
  EXPECT_TRUE(install((bare / "manifest.json").native(), p.revision).error().is<Error::Io>());
}

TEST_F(InstallTest, BrokenVersionIsReplacedAndBusyRevisionRefused) {
  Published p = publish(tc);
  fsys::path manifest = write_local(dir.path() / "bundle", p);
  ASSERT_TRUE(install(manifest.native(), p.revision));
  write_file(store.root() / "versions" / p.revision / "node/extra", "x");
  auto again = install(manifest.native(), p.revision);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(fsys::exists(store.root() / "versions" / p.revision / "node/extra"));
  EXPECT_TRUE(no_staging());
  auto lease = store.lease(p.revision);
  ASSERT_TRUE(lease);
  write_file(store.root() / "versions" / p.revision / "node/extra", "x");
  // A held lease keeps the exclusive lock away.
  FakeToolchain other;
  other.files["node/more"] = {"m", false};
  Published q = publish(other);
  fsys::path m2 = write_local(dir.path() / "other", q);
  auto held = store.exclusive_lock(q.revision);
  ASSERT_TRUE(held);
  EXPECT_TRUE(install(m2.native(), q.revision).error().is<Error::Busy>());
}

// The new tree cannot be moved into place (its npm, probed last in the tree, moves it away): the
// version that was there is put back as it was, and nothing of the install stays behind.
TEST_F(InstallTest, ASwapThatCannotPlaceTheNewTreeRestoresTheFormerVersion) {
  tc.files["node/bin/npm"].content = "#!/bin/sh\nmv \"$PWD\" \"$PWD.gone\"\necho " + tc.npm_version + "\n";
  Published p = publish(tc);
  fsys::path manifest = write_local(dir.path() / "bundle", p);
  const std::string revision = place_version(store.root(), tc);
  ASSERT_EQ(revision, p.revision);
  const fsys::path former = store.root() / "versions" / revision / "node/extra";
  write_file(former, "left by hand");
  auto r = install(manifest.native(), p.revision);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Io>()) << r.error().debug();
  EXPECT_EQ(read_file(former), "left by hand");
  EXPECT_FALSE(fsys::exists(store.root() / "active"));
  EXPECT_TRUE(no_staging());
}

TEST_F(InstallTest, CancelledBeforeStart) {
  Published p = publish(tc);
  fsys::path manifest = write_local(dir.path() / "bundle", p);
  CancelToken cancel;
  cancel.cancel();
  EXPECT_TRUE(install(manifest.native(), p.revision, true, {}, cancel).error().is<Error::Cancelled>());
}

TEST_F(InstallTest, DownloadsFromAServer) {
  Published p = publish(tc);
  dovek_testing::HttpServer server;
  std::string archive_body = p.archive;
  server.on("GET", "/rel/manifest.json",
            [&](const auto&) { return dovek_testing::HttpResponse::text(200, p.manifest); });
  server.on("GET", "/rel/norv.tar.gz",
            [&](const auto&) { return dovek_testing::HttpResponse::text(200, archive_body); });
  InstallOptions plain;
  plain.url_prefix = "http://";
  const std::string url = server.base_url() + "/rel/manifest.json";
  auto r = install(url, p.revision, true, plain);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(store.lease(p.revision));

  // Another revision whose archive answers with the wrong length.
  FakeToolchain other;
  other.files["node/more"] = {"m", false};
  Published q = publish(other);
  server.on("GET", "/rel/manifest.json",
            [&](const auto&) { return dovek_testing::HttpResponse::text(200, q.manifest); });
  archive_body = q.archive + "tail";
  EXPECT_EQ(install(url, q.revision, true, plain).error().label(), "archive length");
  EXPECT_TRUE(no_staging());
  server.on("GET", "/rel/norv.tar.gz", [&](const auto&) { return dovek_testing::HttpResponse::text(404, "no"); });
  auto missing = install(url, q.revision, true, plain);
  EXPECT_EQ(missing.error().to_string(), "Toolchain download failed.");
  EXPECT_TRUE(no_staging());
  server.on("GET", "/rel/manifest.json",
            [&](const auto&) { return dovek_testing::HttpResponse::text(200, std::string(4194305, ' ')); });
  EXPECT_EQ(install(url, q.revision, true, plain).error().label(), "manifest size");
}

// A manifest whose body never ends is refused at the manifest's bound, and a refusal whose body
// never ends is a failed download, its body unread.
TEST_F(InstallTest, AManifestBodyWithoutEndIsRefused) {
  Published p = publish(tc);
  InstallOptions plain;
  plain.url_prefix = "http://";
  struct Case {
    unsigned status;
    std::string shown;
  } cases[] = {
      {200, "Toolchain verification failed: manifest size."},
      {503, "Toolchain download failed."},
  };
  for (const auto& c : cases) {
    dovek_testing::EndlessBody server(c.status, "application/json", std::string(65536, ' '));
    auto r = install(server.base_url() + "/rel/manifest.json", p.revision, true, plain);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().to_string(), c.shown);
    EXPECT_TRUE(no_staging());
  }
}

// An archive sent without a declared length is judged by what arrives: cut short, running on
// past its listed size, or of the right size with other bytes. Each refusal leaves nothing in
// the store but its folders and the revision's lock.
TEST_F(InstallTest, AnArchiveOfTheWrongBytesIsRefusedAndLeavesNothing) {
  Published p = publish(tc);
  std::string flipped = p.archive;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {p.archive.substr(0, p.archive.size() - 1), "Toolchain verification failed: archive size."},
      {p.archive + "x", "Toolchain verification failed: archive size."},
      {flipped, "Toolchain verification failed: archive digest."},
  };
  dovek_testing::HttpServer server;
  server.on("GET", "/rel/manifest.json",
            [&](const auto&) { return dovek_testing::HttpResponse::text(200, p.manifest); });
  InstallOptions plain;
  plain.url_prefix = "http://";
  for (const Case& c : cases) {
    server.on("GET", "/rel/norv.tar.gz", [&](const auto&) {
      return dovek_testing::HttpResponse::streamed({{c.body.substr(0, 7), {}}, {c.body.substr(7), {}}},
                                                   "application/gzip");
    });
    auto r = install(server.base_url() + "/rel/manifest.json", p.revision, true, plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.want);
    EXPECT_TRUE(no_staging());
    EXPECT_FALSE(fsys::exists(store.root() / "versions" / p.revision));
    EXPECT_FALSE(fsys::exists(store.root() / "active"));
  }
}

TEST_F(InstallTest, AReleaseToolchainInstallsOnlyWithAnAcceptedCodeSignature) {
  tc.development = false;
  Published p = publish(tc);
  fsys::path manifest = write_local(dir.path() / "bundle", p);
  InstallOptions refusing;
  refusing.codesign = fake_codesign(dir.path() / "bin/refusing", 1);
  auto refused = install(manifest.native(), p.revision, /*dev=*/false, refusing);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Error::Probe>());
  EXPECT_FALSE(fsys::exists(store.root() / "versions" / p.revision));
  EXPECT_TRUE(no_staging());
  InstallOptions accepting;
  accepting.codesign = fake_codesign(dir.path() / "bin/accepting", 0);
  auto r = install(manifest.native(), p.revision, /*dev=*/false, accepting);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(read_file(store.root() / "active"), p.revision);
  // It checked the staged program, which is gone now that the version is in place.
  EXPECT_TRUE(read_file(dir.path() / "bin/accepting.args").ends_with("/norv/bin/norv\n"));
}

TEST_F(InstallTest, CancellingADownloadLeavesNothingBehind) {
  Published p = publish(tc);
  dovek_testing::HttpServer server;
  serve_stalling(server, p, std::chrono::milliseconds(5000));
  InstallOptions plain;
  plain.url_prefix = "http://";
  dovek_async::Runtime rt{2, 2};
  CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = block(
      rt, install_from_manifest(store, server.base_url() + "/rel/manifest.json", p.revision, true, cancel, plain));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Cancelled>()) << r.error().debug();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(no_staging());
  EXPECT_FALSE(fsys::exists(store.root() / "versions" / p.revision));
}

// A caller that stops waiting for an install part way (its task aborted, as the end of a
// runtime or a given-up wait does) leaves no staging folder behind it for a prune to find, and
// the download it was running stops with it rather than holding the caller until it is done.
TEST_F(InstallTest, AnInstallGivenUpPartWayLeavesNoStagingFolder) {
  Published p = publish(tc);
  dovek_testing::HttpServer server;
  serve_stalling(server, p, std::chrono::seconds(60));
  InstallOptions plain;
  plain.url_prefix = "http://";
  dovek_async::Runtime rt{2, 2};
  auto task = dovek_async::spawn(rt.executor(),
                                 install_from_manifest(store, server.base_url() + "/rel/manifest.json", p.revision,
                                                       /*allow_development=*/true, CancelToken{}, plain));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !no_staging(); }));
  const auto given_up = std::chrono::steady_clock::now();
  task.abort();
  try {
    task.wait();
  } catch (...) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - given_up, std::chrono::seconds(30));
  EXPECT_TRUE(no_staging());
  EXPECT_FALSE(fsys::exists(store.root() / "versions" / p.revision));
  // Nothing of it holds the revision either: the next install goes through.
  server.on("GET", "/rel/norv.tar.gz", [&](const auto&) { return dovek_testing::HttpResponse::text(200, p.archive); });
  auto again = install(server.base_url() + "/rel/manifest.json", p.revision, true, plain);
  EXPECT_TRUE(again) << again.error().debug();
}

[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> install_and_mark(store::Store st,
                                                                                     std::string source,
                                                                                     std::string sha,
                                                                                     std::atomic<bool>* done) {
  auto installing = install_from_manifest(std::move(st), std::move(source), std::move(sha),
                                          /*allow_development=*/true, CancelToken{});
  auto r = co_await std::move(installing);
  *done = true;
  co_return r;
}

// The install's file work waits for the blocking pool: while the pool is busy (a slow or hung file
// system under the state root or the bundle) the loop goes on serving, and the install has read,
// made and locked nothing, whether it refuses, installs anew or finds the revision in place. It
// goes on once the pool is free.
TEST_F(InstallTest, TheFileWorkRunsOnTheBlockingPool) {
  Published p = publish(tc);
  const fsys::path manifest = write_local(dir.path() / "bundle", p);
  struct Case {
    std::string label;
    fsys::path source;
    bool installs;
  };
  const Case cases[] = {{"missing manifest", dir.path() / "none.json", false},
                        {"new install", manifest, true},
                        {"already installed", manifest, true}};
  for (const auto& c : cases) {
    dovek_async::Runtime rt(1, 1);
    std::atomic<bool> done{false};
    std::optional<dovek_async::TaskHandle<std::expected<std::string, Error>>> installing;
    {
      dovek_testing::HeldPool pool(rt);
      installing.emplace(
          dovek_async::spawn(rt.executor(), install_and_mark(store, c.source.native(), p.revision, &done)));
      EXPECT_FALSE(dovek_testing::done_after_turns(rt.loop(0), done)) << c.label;
      auto lock = store.exclusive_lock(p.revision);
      EXPECT_TRUE(lock || !lock.error().is<Error::Busy>()) << c.label << ": the revision is locked";
      EXPECT_TRUE(no_staging()) << c.label;
    }
    auto r = installing->wait();
    ASSERT_EQ(r.has_value(), c.installs) << c.label;
    if (r) {
      EXPECT_EQ(*r, p.revision) << c.label;
    }
  }
  EXPECT_EQ(read_file(store.root() / "active"), p.revision);
  EXPECT_TRUE(no_staging());
}

}  // namespace
}  // namespace dovek_toolchain::install
