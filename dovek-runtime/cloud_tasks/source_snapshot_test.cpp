/*
 * Tests the consent step and the upload step of source sharing, with a scripted host in place of
 * the person and a local HTTP server in place of the service. Prepared sources go either to
 * confirm_source_sharing, which checks their total size and asks the host, or to upload_sources,
 * whose requests Service answers and records. Coroutines are spawned on a Runtime and waited for,
 * so assertions see the finished result. Service::route must be called with the same sources
 * before an upload, because its paths contain their generated ids.
 */
#include "dovek-runtime/cloud_tasks/source_snapshot.h"

#include <gtest/gtest.h>

#include "agents-client/rest_client.h"
#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-runtime/cloud_tasks/agents_error.h"
#include "dovek-runtime/cloud_tasks/host.h"
#include "formats/base64.h"
#include "log/log.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace dovek_runtime::cloud_tasks::source_snapshot {
namespace {

using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

// Records what it is asked and gives a preset reply. `answer` starts as false, so sharing is
// refused until a test sets it.
class AskingHost final : public CloudTaskHost {
 public:
  std::optional<std::string> origin() const override { return "s"; }
  void changed(CloudTaskChange) override {}
  void completed(std::string, CloudTaskCompletion) override {}
  dovek_async::Async<bool> approve(ApprovalAsk ask, CancelToken) override {
    asks.push_back(std::move(ask));
    co_return answer;
  }
  bool answer = false;
  std::vector<ApprovalAsk> asks;
};

// `size` is only declared, not measured here, so a 32 MiB source needs no file. The digest is
// always "ab12", the one Service puts in its receipts by default, so a receipt matches unless a
// test overrides it.
PreparedSource source(std::string name, uint64_t size, std::filesystem::path bundle = {},
                      std::vector<std::string> untracked = {}) {
  auto s = PreparedSource::create(
      std::move(name), "/work/repo", std::move(untracked), "Tracked working tree",
      {.bundle_path = std::move(bundle), .commit = "c1", .tree = "t1", .sha256 = "ab12", .size = size});
  EXPECT_TRUE(s);
  return std::move(*s);
}

dovek_agents_client::client::ManagedAgentsClient ManagedAgentsClientFor(const dovek_testing::HttpServer& server) {
  auto client = service_client(server.base_url());
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

// Blocks the test thread until the operation ends. The runtime is the caller's because
// upload_sources also needs its blocking executor.
template <class T>
T run(dovek_async::Runtime& rt, dovek_async::Async<T> op) {
  return dovek_async::spawn(rt.executor(), std::move(op)).wait();
}

TEST(SourceSharingTest, TheNoticeAndTheSizeLimitComeBeforeAnyUpload) {
  dovek_async::Runtime rt{1, 1};
  AskingHost host;
  // Two sources of 33554432 bytes add up to 67108864, exactly 64 MiB, so this pair shows that the
  // limit itself is still allowed. The quotes and the newline in the untracked names exercise the
  // escaping in the notice.
  std::vector<PreparedSource> sources{source("app", 32 * 1024 * 1024, {}, {"notes \"draft\".md", "a\nb"}),
                                      source("lib", 32 * 1024 * 1024)};
  EXPECT_EQ(sources[0].source.file_id.size(), 36u);
  // The id becomes a path segment of the upload and release requests, so two sources of one run
  // must not share it.
  EXPECT_NE(sources[0].source.file_id, sources[1].source.file_id);
  // Refused by the person: nothing is uploaded.
  auto refused = run(rt, confirm_source_sharing(host, "megaplan", sources, CancelToken()));
  EXPECT_EQ(refused.error(), "Source sharing cancelled");
  ASSERT_EQ(host.asks.size(), 1u);
  EXPECT_EQ(host.asks[0].tool, "megaplan");
  // Names are quoted and escaped, so a file name holding a newline still takes one line of the
  // list. A source without untracked files says "none" instead of leaving the heading bare.
  EXPECT_EQ(host.asks[0].summary,
            "Temporary source upload; expires within one hour.\nOriginal Git history, hooks and configuration are "
            "excluded.\n\n\"app\" (\"/work/repo\")\nTracked working tree; 33554432 bytes\nSHA-256: ab12\n"
            "Selected untracked files:\n  \"notes \\\"draft\\\".md\"\n  \"a\\nb\"\n"
            "\n\"lib\" (\"/work/repo\")\nTracked working tree; 33554432 bytes\nSHA-256: ab12\n"
            "Selected untracked files:\n  none\n");
  host.answer = true;
  EXPECT_TRUE(run(rt, confirm_source_sharing(host, "megaplan", sources, CancelToken())));
  // One byte over 64 MiB is refused without asking.
  sources[1].source.size += 1;
  EXPECT_EQ(run(rt, confirm_source_sharing(host, "megaplan", sources, CancelToken())).error(),
            "Run sources exceed the 64 MiB upload limit");
  // The two asks are the refused one and the approved one; the oversized set added none.
  EXPECT_EQ(host.asks.size(), 2u);
  // With no sources there is nothing to consent to, so the call succeeds. As the host would now
  // say yes anyway, the unchanged count is what proves it was not asked.
  EXPECT_TRUE(run(rt, confirm_source_sharing(host, "megaplan", {}, CancelToken())));
  EXPECT_EQ(host.asks.size(), 2u);
}

// The service side of an upload. The handlers capture `this` and read the fields when a request
// arrives, so the object must stay in place while the server runs, and its fields must be set
// before the upload starts.
struct Service {
  dovek_testing::HttpServer server;
  std::vector<std::string> receipt_sha;  // per upload, the digest the receipt names
  bool fail_release = false;
  std::optional<CancelToken> cancel_on_upload;  // cancelled as the second upload arrives

  void route(const std::vector<PreparedSource>& sources) {
    for (size_t i = 0; i < sources.size(); ++i) {
      std::string id = sources[i].source.file_id;
      // `i` and `id` are captured by value because the handler runs long after this loop iteration
      // has ended.
      server.on("POST", "/v1/run-inputs/" + id, [this, i, id](const HttpRequest&) {
        // Cancelling before the reply is returned means the client receives the second receipt
        // with its token already cancelled.
        if (cancel_on_upload && i == 1) cancel_on_upload->cancel();
        // Uploads beyond the end of `receipt_sha` get the matching digest, so an empty list makes
        // every receipt agree.
        std::string sha = i < receipt_sha.size() ? receipt_sha[i] : "ab12";
        return HttpResponse::text(200,
                                  R"({"organization_id":"org-9","file_id":")" + id + R"(","sha256":")" + sha +
                                      R"(","size":5,"expires_at":0})",
                                  "application/json");
      });
      server.on("POST", "/v1/run-inputs/" + id + "/release",
                [this](const HttpRequest&) { return HttpResponse::text(fail_release ? 500 : 200, "{}"); });
    }
  }
  // Reduces each request to its kind, in the order the server lists them, since the generated ids
  // cannot be written into an expected list.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path.ends_with("/release") ? "release" : "upload");
    return out;
  }
};

TEST(SourceUploadTest, UploadsEachBundleAndChecksItsReceipt) {
  dovek_testing::TempDir dir;
  auto bundle = dir.path() / "a.bundle";
  // "hello" is 5 bytes, in step with the size declared for the sources and the size in the
  // receipts.
  dovek_testing::write_file(bundle, "hello");
  std::vector<PreparedSource> sources{source("app", 5, bundle), source("lib", 5, bundle)};
  dovek_async::Runtime rt{1, 1};

  {
    Service service;
    service.route(sources);
    auto client = ManagedAgentsClientFor(service.server);
    auto org =
        run(rt, upload_sources(client, "tok", std::nullopt, "run-1", sources, CancelToken(), rt.blocking_executor()));
    ASSERT_TRUE(org) << org.error();
    // The caller gave no organisation, so the result is the one named by the receipts.
    EXPECT_EQ(*org, "org-9");
    auto requests = service.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The body is compared as text, which fixes the key order too. A missing organisation is sent
    // as null rather than left out.
    EXPECT_EQ(requests[0].body, R"({"org_id":null,"run_id":"run-1","sha256":"ab12","content_base64":")" +
                                    dovek_formats::base64::encode("hello") + "\"}");
  }
  {
    // The second receipt names another digest: both inputs are released under the first's organisation.
    Service service;
    // The digests differ only in letter case, so this also pins the comparison as case-sensitive.
    service.receipt_sha = {"ab12", "AB12"};
    // Failing releases must not hide the mismatch: the upload still returns the receipt error, and
    // each failed release is only logged.
    service.fail_release = true;
    service.route(sources);
    auto client = ManagedAgentsClientFor(service.server);
    dovek_log::Capture log;
    auto org =
        run(rt, upload_sources(client, "tok", std::nullopt, "run-1", sources, CancelToken(), rt.blocking_executor()));
    EXPECT_EQ(org.error(), "config error: Source upload receipt differs from snapshot");
    EXPECT_EQ(service.paths(), (std::vector<std::string>{"upload", "upload", "release", "release"}));
    // Requests 0 and 1 are the uploads, so 2 is the first release. It carries the organisation
    // learned from the first receipt, although the caller passed none.
    EXPECT_EQ(service.server.requests()[2].body, R"({"org_id":"org-9","run_id":"run-1"})");
    size_t deferred = 0;
    for (const auto& e : log.events()) deferred += e.message == "Temporary source release deferred to expiry";
    EXPECT_EQ(deferred, 2u);
  }
  {
    // A receipt of another organisation than the one given is a mismatch too; with no receipt
    // accepted there is nothing to release.
    Service service;
    service.route(sources);
    auto client = ManagedAgentsClientFor(service.server);
    auto org = run(rt, upload_sources(client, "tok", "org-1", "run-1", sources, CancelToken(), rt.blocking_executor()));
    EXPECT_EQ(org.error(), "config error: Source upload receipt differs from snapshot");
    // The first receipt says "org-9" where "org-1" was given, which stops the run before the
    // second upload.
    EXPECT_EQ(service.paths(), (std::vector<std::string>{"upload"}));
  }
  {
    // Cancelled before the first receipt: nothing is sent, nothing released.
    Service service;
    service.route(sources);
    auto client = ManagedAgentsClientFor(service.server);
    CancelToken cancel;
    cancel.cancel();
    auto org = run(rt, upload_sources(client, "tok", std::nullopt, "run-1", sources, cancel, rt.blocking_executor()));
    EXPECT_EQ(org.error(), "Source upload cancelled");
    EXPECT_EQ(service.server.request_count(), 0u);
  }
  {
    // Cancelled once the first receipt is in (as the second upload arrives): the third is never
    // sent, and every source is released.
    Service service;
    CancelToken cancel;
    // The service holds a copy of the token passed to upload_sources; the test relies on copies
    // sharing one cancelled state.
    service.cancel_on_upload = cancel;
    std::vector<PreparedSource> three{source("app", 5, bundle), source("lib", 5, bundle), source("doc", 5, bundle)};
    service.route(three);
    auto client = ManagedAgentsClientFor(service.server);
    auto org = run(rt, upload_sources(client, "tok", std::nullopt, "run-1", three, cancel, rt.blocking_executor()));
    EXPECT_EQ(org.error(), "Source upload cancelled");
    EXPECT_EQ(service.paths(), (std::vector<std::string>{"upload", "upload", "release", "release", "release"}));
    // Two uploads and three releases make index 4 the last request, the release of the source that
    // was never uploaded.
    EXPECT_EQ(service.server.requests()[4].path, "/v1/run-inputs/" + three[2].source.file_id + "/release");
  }
  {
    // A bundle that cannot be read ends the upload with the read error.
    Service service;
    // The file is never created, so reading it fails. The zero request count shows that the read
    // comes before anything is sent.
    std::vector<PreparedSource> missing{source("app", 5, dir.path() / "gone.bundle")};
    service.route(missing);
    auto client = ManagedAgentsClientFor(service.server);
    auto org =
        run(rt, upload_sources(client, "tok", std::nullopt, "run-1", missing, CancelToken(), rt.blocking_executor()));
    EXPECT_FALSE(org);
    EXPECT_EQ(service.server.request_count(), 0u);
  }
}

TEST(ServiceClientTest, OnlyHttpsOrThisMachineGetsATokenSent) {
  dovek_testing::HttpServer server;
  EXPECT_TRUE(service_client(server.base_url()));
  EXPECT_TRUE(service_client("https://agents.example"));
  // One address for each ground of refusal: plain HTTP to another host, user details in the URL
  // even on the loopback address, and a scheme that is not HTTP.
  for (std::string refused : {"http://agents.example", "http://user:pw@127.0.0.1:1", "ftp://127.0.0.1"})
    EXPECT_FALSE(service_client(refused)) << refused;
  // Building a client only checks the address and sends nothing.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace dovek_runtime::cloud_tasks::source_snapshot
