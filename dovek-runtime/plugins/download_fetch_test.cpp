/*
 * Runs the plugin download against a fake plugin service holding one package, installed as
 * "acme/kit". The fixture rebuilds the service and its own staging parent for each test. Most
 * tests get a resolve answer with `resolve_call`, then change either that answer or the service's
 * ReadResource handler, and pass the answer to `download_revision`. Error texts tell at which
 * stage a download ended, the service's recorded calls show what was asked for, and the staging
 * folder count before and after shows whether anything was left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>

#include "dovek-runtime/plugins/download.h"
#include "formats/protobuf.h"
#include "testing/fake_plugin_service.h"
#include "testing/plugin_packages.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_runtime::plugins::download {
namespace {

namespace pv1 = dovek_plugins_protocol::v1;

namespace pb = dovek_formats::protobuf;

// GoogleTest builds a new fixture for each test, so a handler set or a call recorded in one test
// cannot reach another.
class DownloadTest : public ::testing::Test {
 protected:
  dovek_testing::FakePluginService service;
  std::string revision;
  // The downloads' staging folders go here: other test processes share the system's.
  dovek_testing::TempDir staging;

  void SetUp() override {
    dovek_testing::plugin_packages::PackageSpec spec;
    // More than one 65,536-byte chunk, so this file needs a second read for its last 34,464 bytes.
    spec.files["data/big.bin"] = {std::string(100'000, 'b'), false};
    spec.files["bin/tool"] = {"#!/bin/sh\n", true};
    auto pkg = dovek_testing::plugin_packages::package(spec);
    // Copied out before the package is moved into the service; the tests compare against this id.
    revision = pkg.revision;
    service.admit(std::move(pkg));
    service.install("acme/kit", revision);
  }
  // With no organization named, the client accepts the one in the resolve answer; a named one has
  // to match, which the "elsewhere" case below relies on.
  PluginClient client(std::optional<std::string> organization = std::nullopt) {
    auto c = connect(std::move(organization), service.url(), "tok");
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // Looks only at direct children of the test's own staging parent and only at the download
  // prefix. Tests compare the count before and after instead of expecting zero.
  size_t staging_dirs() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(staging.path()))
      n += e.path().filename().string().starts_with("velmora-plugin-download-");
    return n;
  }
  // The offsets asked for `path`, in the order the server recorded the calls. The call's path is
  // checked first because the bytes of another request type must not be decoded as a
  // ReadResourceRequest.
  std::vector<uint64_t> offsets_of(const std::string& path) {
    std::vector<uint64_t> out;
    for (const auto& c : service.server().calls()) {
      if (!c.path.ends_with("/ReadResource")) continue;
      auto r = pb::decode<pv1::ReadResourceRequest>(c.message());
      if (r && r->path == path) out.push_back(r->offset);
    }
    return out;
  }
};

TEST_F(DownloadTest, FetchesEveryFileInChunksAndVerifiesTheRevision) {
  const size_t before = staging_dirs();
  auto c = client();
  auto resolved = resolve_call(c, "acme/kit");
  ASSERT_TRUE(resolved);
  auto r = download_revision(c, *resolved, "acme/kit", staging.path());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, revision);
  EXPECT_EQ(r->files.at("data/big.bin").contents.size(), 100'000u);
  EXPECT_TRUE(r->files.at("bin/tool").executable);
  // Order counts as well as values: the first read starts at 0 and the second where the full first
  // chunk of 65,536 bytes ended.
  EXPECT_EQ(offsets_of("data/big.bin"), (std::vector<uint64_t>{0, 65'536}));
  EXPECT_EQ(staging_dirs(), before);
}

// Goes through `resolve`, so a failing Resolve call has to end the whole operation with the
// service's status text.
TEST_F(DownloadTest, AnUnknownPluginStartsNoDownload) {
  auto r = resolve(client(), "acme/none");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "plugin service request failed (Some requested entity was not found)");
  EXPECT_EQ(service.count("ReadResource"), 0u);
}

TEST_F(DownloadTest, TheAnswerMustBeAboutTheInstallationAskedFor) {
  auto c = client();
  auto resolved = resolve_call(c, "acme/kit");
  ASSERT_TRUE(resolved);
  const std::string p = "plugin protocol response is invalid: ";
  // Works on a copy, so `resolved` stays intact for the cases that follow.
  auto without = *resolved;
  without.installation.reset();
  EXPECT_EQ(download_revision(c, without, "acme/kit").error().to_string(), p + "missing installation");
  // Each change spoils one field of an otherwise matching installation, and all three give the
  // same error text.
  std::vector<std::function<void(pv1::Installation&)>> breaks = {
      [](pv1::Installation& i) { i.generation = 0; },
      [](pv1::Installation& i) { i.organization_id.clear(); },
      [](pv1::Installation& i) { i.plugin_id = "acme/other"; },
  };
  for (auto& b : breaks) {
    auto broken = *resolved;
    b(*broken.installation);
    EXPECT_EQ(download_revision(c, broken, "acme/kit").error().to_string(), p + "installation identity");
  }
  // A client that names an organization takes only its own.
  EXPECT_EQ(download_revision(client("elsewhere"), *resolved, "acme/kit").error().to_string(),
            p + "installation identity");
  // Covers all five refused downloads above: the identity is checked before any content is
  // requested.
  EXPECT_EQ(service.count("ReadResource"), 0u);
}

TEST_F(DownloadTest, EveryChunkIsChecked) {
  // Each entry spoils a well-formed chunk in one way. An empty chunk for a file with bytes still
  // to come would leave the offset where it was; 65,537 bytes is one over the chunk size. The last
  // entry raises `total_size` along with the data, so the chunk agrees with itself but not with
  // the inventory.
  const std::vector<std::function<void(pv1::Resource&)>> breaks = {
      [](pv1::Resource& r) { r.offset += 1; },
      [](pv1::Resource& r) { r.total_size += 1; },
      [](pv1::Resource& r) { r.data.clear(); },
      [](pv1::Resource& r) { r.data.assign(65'537, 'x'); },
      [](pv1::Resource& r) { r.path = "other"; },
      [](pv1::Resource& r) { r.revision = "other"; },
      [](pv1::Resource& r) {
        r.data.append(200'000, 'x');
        r.total_size = r.data.size();
      },
  };
  const size_t before = staging_dirs();
  for (size_t i = 0; i < breaks.size(); ++i) {
    auto c = client();
    auto resolved = resolve_call(c, "acme/kit");
    ASSERT_TRUE(resolved);
    // `resolved` is captured by reference, which holds because only this round's
    // `download_revision` calls ReadResource; `i` is captured by value.
    service.server().on("/velmora.plugins.v1.Plugins/ReadResource", [&, i](const dovek_testing::GrpcCall& call) {
      auto req = pb::decode<pv1::ReadResourceRequest>(call.message());
      pv1::Resource r{
          .revision = req->revision, .path = req->path, .data = "x", .offset = req->offset, .total_size = 0};
      // The size comes from the inventory, so the chunk is consistent until the break is applied.
      for (const auto& res : resolved->resources)
        if (res.path == req->path) r.total_size = res.size;
      r.data.assign(std::min<uint64_t>(r.total_size - r.offset, 1000), 'x');
      // Applied last and to each chunk, so the very first read already carries the fault.
      breaks[i](r);
      return dovek_testing::GrpcReply::ok(pb::encode(r));
    });
    auto got = download_revision(c, *resolved, "acme/kit", staging.path());
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error().to_string(), "plugin protocol response is invalid: resource chunk") << i;
  }
  EXPECT_EQ(staging_dirs(), before);
}

// The provenance record goes into the folder the resources made; with no resource there, its
// write fails as the file system says and nothing is opened.
TEST_F(DownloadTest, TheProvenanceFolderComesFromTheResources) {
  auto c = client();
  auto resolved = resolve_call(c, "acme/kit");
  ASSERT_TRUE(resolved);
  std::erase_if(resolved->resources, [](const pv1::ResourceInfo& r) { return r.path.starts_with(".velmora-plugin/"); });
  // An empty inventory would be refused for its limits, and the test would never get as far as
  // writing the provenance record.
  ASSERT_FALSE(resolved->resources.empty());
  const size_t before = staging_dirs();
  auto got = download_revision(c, *resolved, "acme/kit", staging.path());
  ASSERT_FALSE(got);
  // The kind shows that the file system failed, not the protocol checks or the verification.
  EXPECT_EQ(got.error().kind(), PluginError::Kind::Io);
  EXPECT_EQ(got.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(staging_dirs(), before);
}

// A download whose owner gave up ends the call under way as cancelled, asks for nothing more and
// leaves no staging folder, however long the service would have kept it waiting.
TEST_F(DownloadTest, AnAbandonedDownloadEndsAtOnceAndLeavesNothing) {
  auto c = client();
  auto resolved = resolve_call(c, "acme/kit");
  ASSERT_TRUE(resolved);
  // Atomic because the server's handler raises it while the test's thread polls it.
  std::atomic<int> reads{0};
  // Each chunk comes only after a long stall; the server's shutdown ends a stall early. The read is
  // counted last: once the test sees it, the handler touches nothing of the test body's.
  service.server().on("/velmora.plugins.v1.Plugins/ReadResource", [&](const dovek_testing::GrpcCall& call) {
    auto req = pb::decode<pv1::ReadResourceRequest>(call.message());
    pv1::Resource r{.revision = req->revision, .path = req->path, .data = "x", .offset = req->offset, .total_size = 0};
    for (const auto& res : resolved->resources)
      if (res.path == req->path) r.total_size = res.size;
    r.data.assign(std::min<uint64_t>(r.total_size - r.offset, 1000), 'x');
    auto reply = dovek_testing::GrpcReply::ok(pb::encode(r));
    // The wait belongs to the reply, not to the handler, so the read is counted before the stall
    // begins.
    reply.delay = std::chrono::seconds(12);
    ++reads;
    return reply;
  });
  std::stop_source stop;
  // Has to be set before the download starts, since the task uses this same client by reference.
  c.stop = stop.get_token();
  const size_t before = staging_dirs();
  // `std::launch::async` forces a separate thread; a deferred task would not start until `get()`,
  // and the wait below would never see a read. The future's destructor also waits for the task, so
  // the captured locals outlive it even if an assertion returns early.
  auto running =
      std::async(std::launch::async, [&] { return download_revision(c, *resolved, "acme/kit", staging.path()); });
  // Stopping only once a read is in progress makes this a test of interrupting a call, not of
  // refusing to start one.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return reads.load() > 0; }));
  stop.request_stop();
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "plugin service request failed (The operation was cancelled)");
  // Still one: no further read followed the cancelled one.
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(staging_dirs(), before);
}

TEST_F(DownloadTest, ATamperedPackageFailsVerificationAndLeavesNothing) {
  auto c = client();
  auto resolved = resolve_call(c, "acme/kit");
  ASSERT_TRUE(resolved);
  service.server().on("/velmora.plugins.v1.Plugins/ReadResource", [](const dovek_testing::GrpcCall& call) {
    auto req = pb::decode<pv1::ReadResourceRequest>(call.message());
    // An empty chunk passes here because its total is zero too, unlike the cleared chunk in
    // EveryChunkIsChecked, whose file still has bytes to come.
    pv1::Resource r{.revision = req->revision, .path = req->path, .data = "", .offset = req->offset, .total_size = 0};
    return dovek_testing::GrpcReply::ok(pb::encode(r));
  });
  // Every file empty where the inventory says so: sizes agree, contents do not.
  for (auto& res : resolved->resources) res.size = 0;
  const size_t before = staging_dirs();
  auto got = download_revision(c, *resolved, "acme/kit", staging.path());
  ASSERT_FALSE(got);
  // Only the general text is compared; the package library's own error is held separately, in
  // `package_error()`.
  EXPECT_EQ(got.error().to_string(), "plugin revision verification failed");
  EXPECT_EQ(staging_dirs(), before);
}

}  // namespace
}  // namespace dovek_runtime::plugins::download
