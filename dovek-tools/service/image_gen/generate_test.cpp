/*
 * Runs whole image operations against a local gRPC server for generation and a local HTTP server
 * for storage, with fake credentials. Fixture wires these into a Service and gives default answers
 * that lead to a saved image; a test replaces an answer to bring about a refusal, an odd outcome
 * or a hang. Results are compared as the text a tool caller gets, so wording and key order count.
 * The last test goes through image_gen::call to cover cancellation and recovery.
 */
#include "dovek-tools/service/image_gen/generate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "dovek-tools/service/image_gen/files.h"
#include "dovek-tools/service/image_gen/network.h"
#include "dovek-tools/service/image_gen/tool.h"
#include "dovek-tools/spawn_testing.h"
#include "testing/grpc_server.h"
#include "testing/http_server.h"
#include "testing/images.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_tools::image_gen::backend {
namespace {

namespace fs = std::filesystem;
using dovek_testing::GrpcReply;
using dovek_testing::HttpResponse;
using mirel_core::tool::CallResult;
using mirel_core::tool::ToolError;

// Must be a canonical UUID, or generate_image stops before it touches any file; it is also part of
// the upload path.
constexpr std::string_view kOrg = "6f1c2d3e-4b5a-4c6d-8e7f-8091a2b3c4d5";
constexpr std::string_view kFile = "11111111-2222-4333-8444-555555555555";
// The id that the upload handler answers with, and so the one expected among the reference ids of
// the request and of the result.
constexpr std::string_view kRef = "00000000-0000-4000-8000-000000000001";

// Hands out tokens "tok", "tok2", ... and keeps the stale tokens it was given.
struct FakeCredentials final : Credentials {
  // The members are mutable because get is const in the interface. There is no co_await in get, so
  // the mutex is not held across a suspension.
  mutable std::mutex mu;
  mutable int issued = 0;
  mutable std::vector<std::optional<std::string>> asked;
  [[nodiscard]] dovek_async::Async<std::expected<ImageIdentity, Error>> get(
      std::optional<std::string> stale) const override {
    std::lock_guard lock(mu);
    asked.push_back(stale);
    ++issued;
    co_return ImageIdentity{"acct", std::string(kOrg), issued == 1 ? "tok" : "tok" + std::to_string(issued)};
  }
};

// Builds one length-delimited protobuf field: ld(1, "ab") gives the bytes 0A 02 61 62. Tag and
// length take one byte each, which holds for field numbers up to 15 and contents up to 127 bytes,
// nested fields included.
std::string ld(int number, std::string_view bytes) {
  return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(bytes.size()) + std::string(bytes);
}

// Turns an operation into the result type of a tool call, so that errors get the "ToolCallError: "
// prefix the tests compare.
[[nodiscard]] dovek_async::Async<CallResult> as_call(dovek_async::Async<std::expected<std::string, Error>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(ToolError::call(r.error().message()));
  co_return std::move(*r);
}

// The handlers capture this, so a Fixture has to stay where it was made. The servers come before
// the service, whose settings are built from their addresses.
struct Fixture {
  dovek_testing::TempDir work;
  path_policy::PathPolicy policy = *path_policy::PathPolicy::create(work.path(), std::nullopt);
  dovek_testing::HttpServer storage;
  dovek_testing::GrpcServer images;
  std::shared_ptr<FakeCredentials> credentials = std::make_shared<FakeCredentials>();
  std::shared_ptr<Service> service;
  std::string png = dovek_testing::png_image(4, 3, 9);
  // The image service's answer for the operation it is asked about; `reply` can replace it.
  std::function<GrpcReply(const std::string& operation)> reply;

  Fixture() {
    service = std::make_shared<Service>(Service{.endpoint = images.base_url(),
                                                .storage = storage.base_url() + "/",
                                                .root = work.path() / ".state" / "image-operations",
                                                .credentials = credentials,
                                                .operation_namespace = {}});
    storage.on("POST", "/organizations/" + std::string(kOrg) + "/upload",
               [](const auto&) { return HttpResponse::text(200, R"({"id":")" + std::string(kRef) + "\"}"); });
    storage.on("GET", "/files/out", [this](const auto&) { return HttpResponse::text(200, png, "image/png"); });
    // Repeats the operation id it was asked about, without which the reply is refused as an
    // identity mismatch.
    reply = [this](const std::string& operation) {
      std::string image = ld(1, kFile) + ld(2, storage.base_url() + "/files/out") + ld(3, "image/png") +
                          std::string("\x20\x04\x28\x03", 4);
      return GrpcReply::ok(ld(1, operation) + ld(2, "r-1") + ld(3, "gemini-3-pro-image") + ld(4, image));
    };
    // Looks up reply at each call, so a test can assign a new one between runs without registering
    // the handler again.
    images.on(std::string(kGenerateImagePath), [this](const dovek_testing::GrpcCall& call) {
      auto request = dovek_formats::protobuf::decode<GenerateImageRequest>(call.message());
      return reply(request ? request->operation_id : "");
    });
    // The reference that cat() names by a relative path, which the policy resolves against the
    // work directory.
    std::ofstream(work.path() / "ref.png", std::ios::binary) << dovek_testing::png_image(2, 2);
  }

  std::string run(const Args& args, std::string_view operation,
                  std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress = std::nullopt) {
    auto r =
        spawn_testing::run(as_call(generate_image(args, service, std::string(operation), policy, std::move(progress))));
    return r ? *r : r.error().to_string();
  }
};

Args cat(std::string output = "cat.png") {
  Args a;
  a.prompt = "a cat";
  a.output_path = std::move(output);
  a.reference_image_paths = {"ref.png"};
  return a;
}

TEST(ImageGeneration, RunsAnOperationToItsSavedImageAndResumesItLater) {
  Fixture f;
  const std::string op = "0b6c1e9a-2f43-4d7e-9a51-3c8d2e7f6a10";
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  // The whole text is compared, so key order and compact form count. Height 3 and width 4 are
  // those of the fixture's PNG.
  std::string saved = R"({"file_id":")" + std::string(kFile) +
                      R"(","height":3,"mime_type":"image/png","operation_id":")" + op + R"(","output_path":")" +
                      (f.policy.root() / "cat.png").string() + R"(","reference_file_ids":[")" + std::string(kRef) +
                      R"("],"request_id":"r-1","status":"saved","width":4})";
  EXPECT_EQ(f.run(cat(), op, tx), saved);
  EXPECT_EQ(rx.try_recv(), "Generating image. Recovery operation: " + op);
  EXPECT_EQ(files::read(f.policy.root() / "cat.png", 1 << 20).value_or(""), f.png);
  auto sent = dovek_formats::protobuf::decode<GenerateImageRequest>(f.images.calls().at(0).message());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->reference_file_ids, std::vector<std::string>{std::string(kRef)});
  EXPECT_EQ(f.images.calls()[0].header("authorization"), "Bearer tok");

  // The same call again resumes from the receipt: nothing is uploaded twice.
  EXPECT_EQ(f.run(cat(), op), saved);
  // The second run finds cat.png already in place and must still give the same result, although
  // publish does not replace files.
  EXPECT_EQ(f.storage.requests().size(), 3u);  // one upload, two downloads
  Args changed = cat();
  changed.prompt = "a dog";
  EXPECT_EQ(f.run(changed, op), "ToolCallError: Image tool-call identity cannot accept changed input");
  // Only the id is set; prompt, references and output path have to come from the receipt.
  Args recover;
  recover.recover_operation_id = op;
  EXPECT_EQ(f.run(recover, op), saved);
}

TEST(ImageGeneration, RefreshesTheTokenOnceAndMapsTheOutcomes) {
  Fixture f;
  // Two refusals use up both tries of one run: the first leads to a renewal, the second goes back
  // to the caller.
  int refusals = 2;
  auto normal = f.reply;
  f.reply = [&](const std::string& operation) {
    // Counts down on each call: from 2, the first two calls are refused and the third gets the
    // normal answer.
    if (refusals-- > 0) return GrpcReply::status_only(16);
    return normal(operation);
  };
  const std::string op = "0b6c1e9a-2f43-4d7e-9a51-3c8d2e7f6a11";
  EXPECT_EQ(f.run(cat("a.png"), op),
            "ToolCallError: Image service returned The request does not have valid authentication credentials; "
            "recover the same operation");
  // The first request for credentials passes no stale token, so the last entry shows that the
  // renewal named the refused one.
  EXPECT_EQ(f.credentials->asked.back(), "tok");  // the rejected token, passed as stale
  // The same operation goes on from its receipt; this time only the first try is refused and the
  // renewed token brings the image.
  refusals = 1;
  EXPECT_TRUE(f.run(cat("a.png"), op).starts_with(R"({"file_id")"));

  std::string head = ld(2, "r") + ld(3, "gemini-3-pro-image");
  // A leading "@" stands for the field with the real operation id, put in when the request
  // arrives. The first case has the fixed id "other" instead, so it must fail on the identity
  // before its outcome is looked at.
  struct Case {
    std::string body;
    std::string shown;
  } cases[] = {
      {ld(1, "other") + head + ld(6, ""), "Image response identity mismatch"},
      {"@" + head + ld(5, ld(1, "no")), "Image generation was refused"},
      {"@" + head + ld(6, ""), "Provider completed without an image"},
      {"@" + head + ld(7, ""), "Image generation is still in progress"},
      {"@" + head + ld(8, ""), "Image outcome requires reconciliation"},
      {"@" + head, "Image service returned no outcome"},
  };
  int n = 20;
  for (const auto& c : cases) {
    // Two digits complete the last group to twelve, so the ids stay canonical, and a new one for
    // each case avoids finding the receipt of the one before. As n goes up here, the first case
    // has an id ending in 20 and the output b21.png.
    std::string id = "0b6c1e9a-2f43-4d7e-9a51-3c8d2e7f6a" + std::to_string(n++);
    f.reply = [&](const std::string& operation) {
      std::string body = c.body;
      if (body.starts_with("@")) body = ld(1, operation) + body.substr(1);
      return GrpcReply::ok(body);
    };
    EXPECT_EQ(f.run(cat("b" + std::to_string(n) + ".png"), id), "ToolCallError: " + c.shown);
  }
  // The output of the first case, whose reply was refused: no file may appear for it.
  EXPECT_FALSE(fs::exists(f.policy.root() / "b21.png"));
}

// A turn cancelled while a service holds its request releases the operation at once and drops the
// request, whichever stage hangs: the recovery that follows runs to the saved image instead of
// finding the operation busy.
TEST(ImageGeneration, ACancelledCallFreesItsOperationWhileAServiceHangs) {
  enum class Stage { Upload, Generation, Download };
  for (Stage stage : {Stage::Upload, Stage::Generation, Stage::Download}) {
    Fixture f;
    // One held request must not keep the server from answering the recovery that arrives
    // meanwhile.
    f.storage.thread_per_connection(true);
    // The held request's thread may still run as the case ends: what it touches is its own.
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      bool released = false;
      std::atomic<int> held{0};
    };
    auto gate = std::make_shared<Gate>();
    // The first request of the stage waits (at most 30 s) until the end of the test.
    auto hold = [gate] {
      // Counted before the wait, so the test can see that the request has arrived and is being
      // held.
      ++gate->held;
      std::unique_lock lock(gate->mu);
      gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->released; });
    };
    // exchange(false) gives true only once, so one request hangs and those after it, the
    // recovery's included, are answered at once. It is shared because the handlers hold copies.
    auto first = std::make_shared<std::atomic<bool>>(true);
    if (stage == Stage::Upload) {
      f.storage.on("POST", "/organizations/" + std::string(kOrg) + "/upload", [hold, first](const auto&) {
        if (first->exchange(false)) hold();
        return HttpResponse::text(200, R"({"id":")" + std::string(kRef) + "\"}");
      });
    } else if (stage == Stage::Download) {
      // Takes a copy of the PNG and no reference to the fixture, for a thread that may still run
      // as the case ends.
      f.storage.on("GET", "/files/out", [hold, first, png = f.png](const auto&) {
        if (first->exchange(false)) hold();
        return HttpResponse::text(200, png, "image/png");
      });
    } else {
      auto normal = f.reply;
      f.reply = [gate, first, normal](const std::string& operation) {
        if (!first->exchange(false)) return normal(operation);
        ++gate->held;
        GrpcReply slow = normal(operation);
        // Here the server delays the finished reply, so this stage does not wait on the gate; held
        // was raised before, as in the other stages.
        slow.delay = std::chrono::seconds(30);
        return slow;
      };
    }
    dovek_execution_contracts::cancel::CancelToken cancel;
    CallContext ctx{.policy = f.policy,
                    .cancel = cancel,
                    .call_identity = "call-1",
                    .progress = std::nullopt,
                    .backend = f.service};
    // Worked out from the same arguments and context as the call, so the id is known before the
    // call starts and can be put into the expected message and the recovery.
    std::string id = *operation_id(cat(), ctx);
    dovek_async::Runtime rt;
    auto cancelled = spawn_testing::spawn(rt, as_call(image_gen::call(cat(), ctx)));
    // Cancels only when the service has the request; earlier, the cancellation could hit another
    // stage than the one under test.
    ASSERT_TRUE(dovek_testing::wait_until([&] { return gate->held.load() == 1; }));
    cancel.cancel();
    auto r = cancelled.wait();
    EXPECT_EQ(r ? *r : r.error().to_string(),
              "ToolCallError: Image operation " + id +
                  ": Cancelled; remote work may continue if already dispatched. Use image_gen with "
                  "recover_operation_id=" +
                  id + "; do not generate again");

    Args recover;
    recover.recover_operation_id = id;
    // The old token stays cancelled and would end the recovery as well, so the context gets a new
    // one.
    ctx.cancel = {};
    // Runs while the first request is still held, so it can succeed only if the cancelled call has
    // already let go of the lock.
    auto again = spawn_testing::run(as_call(image_gen::call(recover, ctx)));
    EXPECT_TRUE(again && again->starts_with(R"({"file_id")")) << (again ? *again : again.error().to_string());
    EXPECT_EQ(files::read(f.policy.root() / "cat.png", 1 << 20).value_or(""), f.png);
    {
      // Set under the mutex, so a handler between its test of the flag and its wait cannot miss
      // the notification.
      std::lock_guard lock(gate->mu);
      gate->released = true;
    }
    // Lets the held handler finish now instead of after its 30 seconds.
    gate->cv.notify_all();
  }
}

}  // namespace
}  // namespace dovek_tools::image_gen::backend
