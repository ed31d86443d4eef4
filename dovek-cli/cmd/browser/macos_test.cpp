// The Pelko installer against stand-ins for macOS's tools (a runner that mounts a folder as the
// disk image), with the release from a local manifest or from a server on 127.0.0.1.

#include "dovek-cli/cmd/browser/macos.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "async/runtime.h"
#include "async/task.h"
#include "formats/digest.h"
#include "testing/block_on.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "text/ascii.h"

namespace velmora::cmd::browser::macos {
namespace {

namespace fs = std::filesystem;
using dovek_testing::HttpChunk;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

// The part before the hyphen equals the browser_version written by manifest_json, as check_release
// demands.
constexpr const char* kVersion = "1.2.3.4-5.6";
constexpr const char* kBase = "https://assets.example/pelko";

// Describes a release that passes check_release as long as the installer has the same base. Size
// and digest come from the image given, so a test can describe one image and serve another. The
// extra text goes in before the closing brace and must begin with its own comma.
std::string manifest_json(const std::string& base, const std::string& image, const std::string& version = kVersion,
                          const std::string& extra = "") {
  return R"({"version":")" + version + R"(","product":"pelko-desktop","os":"macos","arch":"arm64",)" +
         R"("minimum_os":"14","browser_version":"1.2.3.4","url":")" + base + "/" + version + "/" +
         artifact_name(version) + R"(","sha256":")" + dovek_formats::sha256_hex(image) + R"(","size":)" +
         std::to_string(image.size()) + extra + "}";
}

// Success becomes "ok", so one comparison covers accepted and refused installations alike.
std::string error_of(const std::expected<fs::path, velmora_program::CliError>& r) {
  return r ? "ok" : r.error().display();
}

// macOS's tools as this installation needs them. A step named in `fail` fails the way a tool does.
struct FakeMac {
  std::vector<std::string> calls;  // a step name for each run
  std::set<std::string> fail;
  std::string macos = "14.5";
  // What plutil reports. It has to equal the manifest's browser_version or stage_bundle refuses
  // the bundle.
  std::string bundle_version = "1.2.3.4";
  bool app_is_link = false;
  bool with_extension = true;
  bool racing_install = false;  // something appears at the destination just before the move
  fs::path mount_point;

  // Stands in for the command runner, acting out just the effects on files that the installer
  // relies on. A step is recorded before it may fail, so a failed step still appears in calls.
  // Steps without an answer of their own succeed with empty output.
  std::expected<std::string, velmora_program::CliError> run(const velmora_program::browser_rules::Command& c) {
    const std::string step = name(c);
    calls.push_back(step);
    if (fail.contains(step))
      return std::unexpected(velmora_program::CliError(c.program + " failed: refused by the stand-in"));
    if (step == "sw_vers") return macos;
    if (step == "plutil") return bundle_version;
    // The mount point is the fifth argument of the attach command; at() throws if the command
    // becomes shorter.
    if (step == "attach") mount(c.args.at(4));
    // Removes the app alone. The mount folder is left to the code under test, and leftovers()
    // would report it.
    if (step == "detach") fs::remove_all(fs::path(c.args.at(1)) / "Pelko.app");
    if (step == "ditto") fs::copy(c.args.at(0), c.args.at(1), fs::copy_options::recursive);
    if (step == "mv") {
      // The other install appears between the installer's early look at the destination and the
      // move, which is the gap this case is about.
      if (racing_install) fs::create_directories(c.args.at(2));
      if (!fs::exists(c.args.at(2))) fs::rename(c.args.at(1), c.args.at(2));
    }
    return std::string();
  }

  // Tools that are run for different jobs get a name for each job, taken from their arguments. For
  // "--assess --type open" the third argument gives "spctl open".
  static std::string name(const velmora_program::browser_rules::Command& c) {
    const std::string tool = fs::path(c.program).filename();
    if (tool == "hdiutil") return c.args.at(0);
    if (tool == "codesign") {
      // The requirement sits just before the path that is checked. Without the leading "=",
      // codesign would take it for the name of a file.
      EXPECT_EQ(c.args.at(c.args.size() - 2).substr(0, 1), "=") << "a requirement text";
      // The bundle is verified with --deep and the image without it, which tells the two runs
      // apart.
      return std::find(c.args.begin(), c.args.end(), "--deep") == c.args.end() ? "codesign image" : "codesign app";
    }
    if (tool == "spctl") return "spctl " + c.args.at(2);
    return tool;
  }

  void mount(const fs::path& at) {
    mount_point = at;
    // In the link case a complete bundle lies under another name, so code that followed the link
    // would find nothing missing. It must be refused for being a link.
    const fs::path real = app_is_link ? at / "real.app" : at / "Pelko.app";
    dovek_testing::write_file(real / "Contents/MacOS/Chromium", "bin");
    dovek_testing::write_file(real / "Contents/Info.plist", "plist");
    if (with_extension) dovek_testing::write_file(velmora_program::browser_rules::extension_file(real), "crx");
    if (app_is_link) fs::create_directory_symlink(real, at / "Pelko.app");
  }
};

class InstallTest : public ::testing::Test {
 protected:
  Installer installer(std::string base = kBase) {
    Installer i;
    i.run = [this](const velmora_program::browser_rules::Command& c) { return mac.run(c); };
    i.signature = [this](const fs::path& exe) {
      return velmora_program::browser_rules::verify_pelko_signature(
          exe, [this](const velmora_program::browser_rules::Command& c) { return mac.run(c); });
    };
    i.base_url = std::move(base);
    // A temporary folder of the test's own, which leftovers() can search for abandoned mount
    // points.
    i.temp_dir = dir.path() / "tmp";
    fs::create_directories(i.temp_dir);
    i.out = out;
    return i;
  }
  // The release's image and its manifest side by side.
  fs::path local_release(const std::string& image, const std::string& manifest = "") {
    // The image lies under artifact_name next to the manifest, since that is where download looks
    // for it. A manifest passed in replaces the fitting one, to make the two disagree.
    const fs::path folder = dir.path() / "candidate";
    dovek_testing::write_file(folder / artifact_name(kVersion), image);
    dovek_testing::write_file(folder / "manifest.json", manifest.empty() ? manifest_json(kBase, image) : manifest);
    return folder / "manifest.json";
  }
  [[nodiscard]] std::expected<fs::path, velmora_program::CliError> install(std::optional<fs::path> manifest,
                                                                           Installer i) {
    // Blocks the test until the coroutine has finished, so mac, out and the folders can be
    // inspected right after the call.
    return dovek_testing::block_on_value(
        rt.executor(), install_pelko(destination(), std::move(manifest), std::move(i), rt.blocking_executor()));
  }
  // The parent folders don't exist at first, so a plain install also covers their creation.
  fs::path destination() const { return dir.path() / "home/Applications/Pelko.app"; }
  // What the installer may leave beside the destination: nothing of its own.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a missing folder gives an empty walk and no exception, which covers runs
    // that stop before the parent is created.
    for (const auto& e : fs::directory_iterator(destination().parent_path(), ec))
      if (e.path() != destination()) names.push_back(e.path().filename());
    for (const auto& e : fs::directory_iterator(dir.path() / "tmp", ec)) names.push_back(e.path().filename());
    return names;
  }
  // Rewinds the shared file and reads it to the end, so it returns what has been printed since the
  // test began and not just by the last install.
  std::string printed() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) s.append(buf, n);
    return s;
  }
  void TearDown() override { std::fclose(out); }

  dovek_testing::TempDir dir;
  FakeMac mac;
  std::FILE* out = std::tmpfile();
  // Declared last and therefore destroyed first: the runtime is gone before the members its work
  // refers to.
  dovek_async::Runtime rt{2, 2};
};

TEST_F(InstallTest, InstallsFromALocalCandidateThroughEveryCheck) {
  auto got = install(local_release("image bytes"), installer());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, destination() / "Contents/MacOS/Chromium");
  EXPECT_TRUE(fs::is_regular_file(velmora_program::browser_rules::extension_file(destination())));
  // The order is part of the promise: the image is checked before attach, the copied bundle before
  // mv, and detach comes between. "codesign app" and "plutil" both come from the signature check.
  EXPECT_EQ(mac.calls, (std::vector<std::string>{"sw_vers", "codesign image", "spctl open", "attach", "ditto",
                                                 "codesign app", "plutil", "spctl execute", "detach", "mv"}));
  EXPECT_EQ(printed(), "Installing Pelko 1.2.3.4-5.6 into " + destination().string() + "\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(InstallTest, DownloadsThePublishedReleaseChunkByChunk) {
  dovek_testing::HttpServer server;
  const std::string image(200000, 'p');
  // The manifest and the installer must share this base, because check_release compares the whole
  // address.
  const std::string base = server.base_url() + "/pelko";
  server.on("GET", "/pelko/macos-arm64.json", [&](const HttpRequest&) {
    return HttpResponse::text(200, manifest_json(base, image), "application/json");
  });
  // The 200000 bytes come as chunks of 70000 and 130000, so the total and the digest have to carry
  // over from one to the next.
  server.on("GET", std::string("/pelko/") + kVersion + "/" + artifact_name(kVersion), [&](const HttpRequest&) {
    return HttpResponse::streamed({{image.substr(0, 70000)}, {image.substr(70000)}}, "application/octet-stream");
  });
  auto got = install(std::nullopt, installer(base));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(fs::is_directory(destination()));
  // One request for the manifest and one for the image; nothing is fetched twice.
  EXPECT_EQ(server.request_count(), 2u);
}

// No failed check ever leaves a bundle at the destination, and each takes its temporary folders
// with it; an attached image is always detached.
TEST_F(InstallTest, NoCheckThatFailsLetsTheBundleIn) {
  // A null error stands for the message that names the destination, which is known only at run
  // time. The flag tells whether a detach must have been recorded.
  struct Case {
    std::function<void(FakeMac&)> arrange;
    const char* error;
    bool attached;
  };
  // The cases follow the order of the installation, and the flag turns true once attach has
  // succeeded. A failed attach has nothing to detach.
  const Case cases[] = {
      {[](FakeMac& m) { m.fail = {"sw_vers"}; }, "/usr/bin/sw_vers failed: refused by the stand-in", false},
      {[](FakeMac& m) { m.fail = {"codesign image"}; }, "/usr/bin/codesign failed: refused by the stand-in", false},
      {[](FakeMac& m) { m.fail = {"spctl open"}; }, "/usr/sbin/spctl failed: refused by the stand-in", false},
      {[](FakeMac& m) { m.fail = {"attach"}; }, "/usr/bin/hdiutil failed: refused by the stand-in", false},
      {[](FakeMac& m) { m.app_is_link = true; }, "Pelko.app must be a directory in the disk image", true},
      {[](FakeMac& m) { m.fail = {"ditto"}; }, "/usr/bin/ditto failed: refused by the stand-in", true},
      {[](FakeMac& m) { m.fail = {"codesign app"}; },
       "This installation is not a compatible signed Pelko release. The configured installation was preserved.: "
       "/usr/bin/codesign failed: refused by the stand-in",
       true},
      {[](FakeMac& m) { m.bundle_version = "1.2.3.5"; }, "Pelko app version does not match the manifest", true},
      {[](FakeMac& m) { m.with_extension = false; },
       "Install a Pelko release with the bundled Pelko Browser Use extension.", true},
      {[](FakeMac& m) { m.fail = {"spctl execute"}; }, "/usr/sbin/spctl failed: refused by the stand-in", true},
      {[](FakeMac& m) { m.fail = {"mv"}; }, "/bin/mv failed: refused by the stand-in", true},
      {[](FakeMac& m) { m.racing_install = true; },
       nullptr,  // "Another install created <destination>. Rerun setup."
       true},
  };
  const fs::path manifest = local_release("image bytes");
  for (const auto& c : cases) {
    mac = FakeMac{};
    c.arrange(mac);
    auto got = install(manifest, installer());
    const std::string want = c.error ? c.error : "Another install created " + destination().string() + ". Rerun setup.";
    EXPECT_EQ(error_of(got), want);
    if (!mac.racing_install) {
      // symlink_status also notices a link that leads nowhere, which a plain exists() would miss.
      EXPECT_FALSE(fs::exists(fs::symlink_status(destination()))) << want;
    } else {
      // The folder made by the other install must not have received the bundle. remove() then
      // takes it away, which works on an empty folder.
      EXPECT_TRUE(fs::is_empty(destination())) << "the other install's folder stays as it was";
      fs::remove(destination());
    }
    const bool detached = std::find(mac.calls.begin(), mac.calls.end(), "detach") != mac.calls.end();
    EXPECT_EQ(detached, c.attached) << want;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << want;
  }
}

TEST_F(InstallTest, TheDownloadMustBeTheAdvertisedBytes) {
  struct Case {
    std::string image;      // what is served
    std::string described;  // what the manifest describes
    const char* error;
  };
  // The described image has 11 bytes. The first case serves 20 and is stopped by the writer, the
  // second serves 5 and fails on size, and the third serves 11 different bytes, so only the digest
  // can tell.
  const Case cases[] = {
      {"image bytes and more", "image bytes", "Pelko download exceeded its advertised size"},
      {"image", "image bytes", "Pelko download failed size or SHA-256 verification"},
      {"IMAGE BYTES", "image bytes", "Pelko download failed size or SHA-256 verification"},
  };
  for (const auto& c : cases) {
    mac = FakeMac{};
    auto got = install(local_release(c.image, manifest_json(kBase, c.described)), installer());
    EXPECT_EQ(error_of(got), c.error) << c.image;
    // sw_vers runs before the download; neither codesign nor attach may see an image that failed
    // it.
    EXPECT_EQ(mac.calls, std::vector<std::string>{"sw_vers"}) << "nothing runs on a bad image";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(InstallTest, TheDestinationIsNeverReplaced) {
  fs::create_directories(destination().parent_path());
  // A check that followed the link would find nothing and take the destination for free.
  fs::create_directory_symlink(dir.path() / "nowhere", destination());  // dangling
  auto got = install(local_release("image bytes"), installer());
  EXPECT_EQ(error_of(got),
            destination().string() + " is already occupied. Inspect the existing installation before retrying.");
  EXPECT_TRUE(fs::is_symlink(destination()));
  EXPECT_EQ(printed(), "") << "refused before the download";
}

TEST_F(InstallTest, ManifestLimitFromAFileAndFromTheNetwork) {
  const std::string image = "image bytes";
  const std::string fitting = manifest_json(kBase, image);
  // Padding after the object is white space, which the reader takes.
  const std::string exact = fitting + std::string(kManifestLimit - fitting.size(), ' ');
  dovek_testing::HttpServer server;
  const std::string base = server.base_url() + "/pelko";
  std::string served;
  server.on("GET", "/pelko/macos-arm64.json", [&](const HttpRequest&) {
    // The split at 4000 makes the limit add up over pieces: 4000 and 4192 bytes are exactly 8192,
    // and one more is too many. Neither piece exceeds the limit alone.
    return HttpResponse::streamed({{served.substr(0, 4000)}, {served.substr(4000)}}, "application/json");
  });
  // The prefix ends with the first digit of the version, so it covers the image's address but not
  // the manifest's.
  server.on_prefix("GET", "/pelko/1", [&](const HttpRequest&) { return HttpResponse::text(200, image); });
  // 0 gives a manifest of exactly 8192 bytes, which installs; 1 gives 8193, which is refused.
  for (size_t extra : {0, 1}) {
    const std::string want = extra ? "Pelko manifest exceeds size limit" : "ok";
    mac = FakeMac{};
    EXPECT_EQ(error_of(install(local_release(image, exact + std::string(extra, ' ')), installer())), want);
    // A successful round leaves a bundle, and the next install would be refused because of it.
    fs::remove_all(destination());
    mac = FakeMac{};
    // The server's address has another length than kBase, so the padding is worked out anew for
    // this manifest.
    const std::string networked = manifest_json(base, image);
    served = networked + std::string(kManifestLimit - networked.size() + extra, ' ');
    EXPECT_EQ(error_of(install(std::nullopt, installer(base))), want);
    fs::remove_all(destination());
  }
}

TEST_F(InstallTest, AnInterruptEndsTheDownloadAndTakesThePartialImage) {
  dovek_testing::HttpServer server;
  const std::string base = server.base_url() + "/pelko";
  const std::string image(4096, 'p');
  server.on("GET", "/pelko/macos-arm64.json",
            [&](const HttpRequest&) { return HttpResponse::text(200, manifest_json(base, image)); });
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  // After 100 of the 4096 bytes the server pauses for 20 seconds, so the interrupt meets a
  // transfer that is waiting for data.
  server.on_prefix("GET", "/pelko/1", [&](const HttpRequest&) {
    HttpResponse r = HttpResponse::streamed({{image.substr(0, 100)}, {image.substr(100), std::chrono::seconds(20)}},
                                            "application/octet-stream");
    // The interrupt is held back until a chunk is being written, so the test can't pass by
    // cancelling before the download has begun.
    r.on_chunk_write = [&](size_t) {
      std::lock_guard lock(mu);
      started = true;
      cv.notify_all();
    };
    return r;
  });
  Installer i = installer(base);
  // Plays the part of Ctrl-C by completing once the flag is set. It captures by reference, so the
  // mutex, the condition variable and the flag must outlive the install.
  i.interrupted = [&]() -> dovek_async::Async<void> {
    // Waits on the blocking executor, which the download uses at the same time, so the runtime
    // needs room for both.
    co_await dovek_async::run_blocking(rt.blocking_executor(), [&] {
      std::unique_lock lock(mu);
      // The condition is tested before sleeping, so a notification sent before the wait starts
      // isn't lost.
      cv.wait(lock, [&] { return started; });
    });
  };
  const auto began = std::chrono::steady_clock::now();
  auto got = install(std::nullopt, std::move(i));
  EXPECT_EQ(error_of(got), "Pelko download cancelled. Rerun setup to retry.");
  // Less than the server's pause of 20 seconds: the install must return without waiting for the
  // second chunk.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(mac.calls, std::vector<std::string>{"sw_vers"});
}

TEST(PelkoRelease, ChecksBeforeAnyDownload) {
  const std::string image = "image bytes";
  // Starts from a manifest that would be accepted and changes one thing, so a refusal can be
  // traced to that change.
  auto with = [&](const std::function<void(Manifest&)>& edit) {
    Manifest m = *parse_manifest(manifest_json(kBase, image));
    edit(m);
    return m;
  };
  // The address is rebuilt from the new version, which leaves the version rules as the only reason
  // to refuse.
  auto version = [&](std::string v, std::string browser) {
    return with([=](Manifest& m) {
      m.version = v;
      m.browser_version = browser;
      m.url = std::string(kBase) + "/" + v + "/" + artifact_name(v);
    });
  };
  struct Case {
    Manifest manifest;
    const char* running;
    const char* error;  // nullptr: accepted
  };
  const char* kVersionError = "invalid Pelko release version";
  // The same digest in capitals, to show that the spelling is checked and not just the value.
  const std::string upper = dovek_text::to_ascii_upper(dovek_formats::sha256_hex(image));
  const Case cases[] = {
      {with([](Manifest&) {}), "14.0.1", nullptr},
      {with([](Manifest& m) { m.arch = "x86_64"; }), "14.5",
       "The release does not contain Apple Silicon desktop Pelko."},
      {with([](Manifest& m) { m.os = "linux"; }), "14.5", "The release does not contain Apple Silicon desktop Pelko."},
      {with([](Manifest& m) { m.product = "pelko"; }), "14.5",
       "The release does not contain Apple Silicon desktop Pelko."},
      {version("1.2.3-5.6", "1.2.3"), "14.5", kVersionError},
      {version("1.2.3.4-5", "1.2.3.4"), "14.5", kVersionError},
      {version("1.2.3.4-5.6.7", "1.2.3.4"), "14.5", kVersionError},
      {version("1.2.3.4", "1.2.3.4"), "14.5", kVersionError},
      {version("1.2.3.4-5.x", "1.2.3.4"), "14.5", kVersionError},
      {version("1.2..4-5.6", "1.2..4"), "14.5", kVersionError},
      {version("1.2.3.4-5.6", "1.2.3.5"), "14.5", kVersionError},
      {with([](Manifest& m) { m.minimum_os = "14.1"; }), "14.0.9", "Pelko requires macOS 14.1 or later."},
      {with([](Manifest& m) { m.minimum_os = "14.1.2.3"; }), "14.5", "invalid macOS version"},
      {with([](Manifest& m) { m.url += "/"; }), "14.5", "unexpected Pelko artifact URL"},
      {with([](Manifest& m) { m.url[8] = 'A'; }), "14.5", "unexpected Pelko artifact URL"},
      {with([&](Manifest& m) { m.sha256 = upper; }), "14.5", "invalid Pelko checksum or download size"},
      {with([](Manifest& m) { m.size = 0; }), "14.5", "invalid Pelko checksum or download size"},
      {with([](Manifest& m) { m.size = kLargestImage + 1; }), "14.5", "invalid Pelko checksum or download size"},
      {with([](Manifest& m) { m.size = kLargestImage; }), "14.5", nullptr},
  };
  for (const auto& c : cases) {
    auto checked = check_release(c.manifest, c.running, kBase);
    EXPECT_EQ(checked ? "ok" : checked.error().display(), c.error ? c.error : "ok") << c.manifest.version;
  }
}

TEST(PelkoRelease, ManifestReading) {
  // The image's content doesn't matter here, since parse_manifest checks the form of the text and
  // not what the values mean.
  const std::string good = manifest_json(kBase, "x");
  EXPECT_TRUE(parse_manifest(good + " \n"));
  EXPECT_TRUE(parse_manifest(manifest_json(kBase, "x", kVersion, R"(,"notes":"ignored")")));
  // With only the version present, the error names product, the next field in the order of the
  // manifest's description.
  const std::string missing = R"({"version":"1.2.3.4-5.6"})";
  EXPECT_TRUE(parse_manifest(missing).error().display().starts_with("missing field `product`"))
      << parse_manifest(missing).error().display();
  // The second os has the same value as the first and is refused all the same, unlike the unknown
  // field above.
  EXPECT_TRUE(parse_manifest(manifest_json(kBase, "x", kVersion, R"(,"os":"macos")"))
                  .error()
                  .display()
                  .starts_with("duplicate field `os`"));
  // White space may follow the object, but other text may not.
  EXPECT_FALSE(parse_manifest(good + "x"));
}

TEST(MacosVersion, Pieces) {
  struct Case {
    const char* text;
    std::array<uint32_t, 3> version;
    const char* error;
  };
  // The last two rows show the order of the checks: a fourth piece that is a number breaks the
  // limit of three, while one that isn't fails as a number first.
  const Case cases[] = {
      {"14", {14, 0, 0}, nullptr},
      {"14.0.1", {14, 0, 1}, nullptr},
      {"+14.+2", {14, 2, 0}, nullptr},
      {"", {}, "cannot parse integer from empty string"},
      {"14..1", {}, "cannot parse integer from empty string"},
      {"14.", {}, "cannot parse integer from empty string"},
      {"+", {}, "invalid digit found in string"},
      {"14.x", {}, "invalid digit found in string"},
      {"-1", {}, "invalid digit found in string"},
      {"4294967296", {}, "number too large to fit in target type"},
      {"14.1.2.3", {}, "invalid macOS version"},
      {"14.1.2.x", {}, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto got = parse_macos_version(c.text);
    if (c.error) {
      EXPECT_EQ(got ? "ok" : got.error().display(), c.error) << c.text;
    } else {
      // value() throws when the parse failed, so an unexpected error fails the test and is not
      // compared as a version.
      EXPECT_EQ(got.value(), c.version) << c.text;
    }
  }
}

}  // namespace
}  // namespace velmora::cmd::browser::macos
