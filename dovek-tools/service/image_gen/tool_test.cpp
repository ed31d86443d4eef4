/*
 * Runs the image tool through its adapter with JSON arguments, as a model's call would arrive, and
 * compares the final text. The credentials stub refuses every request, so its message marks a call
 * that passed all the earlier checks, and no image service is needed. Other tests call
 * operation_id directly, to learn which directory a call will use and to place a receipt there.
 */
#include "dovek-tools/service/image_gen/tool.h"

#include <gtest/gtest.h>

#include <fstream>

#include "async/awaitable.h"
#include "dovek-tools/service/image_gen/backend.h"
#include "dovek-tools/service/image_gen/definition.h"
#include "dovek-tools/service/image_gen/receipt.h"
#include "dovek-tools/spawn_testing.h"
#include "formats/uuid_v5.h"
#include "testing/temp_home.h"

namespace dovek_tools::image_gen {
namespace {

namespace fs = std::filesystem;
using dovek_execution_contracts::cancel::CancelToken;

// Fails without suspending or touching the network, which gives the tests a fixed stopping point
// after argument and endpoint checks.
struct NoCredentials final : Credentials {
  [[nodiscard]] dovek_async::Async<std::expected<ImageIdentity, Error>> get(std::optional<std::string>) const override {
    co_return std::unexpected(Error{Error::Credentials{}});
  }
};

// Lower case with hyphens, the canonical form. The refused cases below use the same digits in
// upper case or without hyphens.
constexpr std::string_view kRecover = "01234567-89ab-4cde-8f01-23456789abcd";
const std::string kNoLogin = "Image credentials or organization are unavailable; sign in and select an organization";

struct ImageGenCall : ::testing::Test {
  // Returns the result or the error's text, so a case needs only one expected string. The default
  // identity "call-7" lets a test compute the same operation id beforehand.
  std::string run(const std::string& args, std::shared_ptr<const backend::Service> b, std::string identity = "call-7",
                  CancelToken cancel = {}) {
    CallContext ctx{.policy = policy,
                    .cancel = std::move(cancel),
                    .call_identity = std::move(identity),
                    .progress = std::nullopt,
                    .backend = std::move(b)};
    auto t = tool(std::move(ctx), definition());
    auto r = spawn_testing::run(t->call(args));
    return r ? *r : r.error().to_string();
  }
  // The defaults pass the endpoint check in two ways: plain HTTP is accepted for the loopback
  // address, and the storage root uses HTTPS.
  std::shared_ptr<const backend::Service> service(std::string images = "http://127.0.0.1:9/",
                                                  std::string storage = "https://storage.example/") {
    return backend::make_backend(std::move(images), std::move(storage), ops, std::make_shared<NoCredentials>(),
                                 "/work/project");
  }
  // Must stay the first of these members: ops and policy are initialized from its path, and
  // members are built in declaration order. It is also destroyed last.
  dovek_testing::TempDir work;
  fs::path ops = work.path() / ".state" / "image-operations";
  path_policy::PathPolicy policy = *path_policy::PathPolicy::create(work.path(), std::nullopt);
};

TEST_F(ImageGenCall, ChecksBeforeAnythingIsSent) {
  const std::string fresh = R"({"prompt":"a cat","output_path":"cat.png"})";
  struct Case {
    // A case spoils one thing and leaves the rest valid, so the message names the check that
    // stopped it. An empty `want` stands for the JSON error about the unknown field, of which only
    // the beginning is compared.
    std::string args;
    std::shared_ptr<const backend::Service> backend;
    std::string identity;
    std::string want;
  };
  Case cases[] = {
      {fresh, nullptr, "c", "ToolCallError: Image generation requires Velmora login"},
      {fresh, service("http://images.example/"), "c",
       "ToolCallError: Image endpoints must be HTTPS host roots (HTTP only on loopback)"},
      {fresh, service("https://images.example/v1"), "c",
       "ToolCallError: Image endpoints must be HTTPS host roots (HTTP only on loopback)"},
      {fresh, service("https://images.example/", "https://s.example/?q"), "c",
       "ToolCallError: Image endpoints must be HTTPS host roots (HTTP only on loopback)"},
      {fresh, service(), "", "ToolCallError: Image tool-call identity is required"},
      {R"({"recover_operation_id":"01234567-89AB-4CDE-8F01-23456789ABCD"})", service(), "c",
       "ToolCallError: Expected a canonical image operation UUID"},
      {R"({"recover_operation_id":"0123456789ab4cde8f0123456789abcd"})", service(), "c",
       "ToolCallError: Expected a canonical image operation UUID"},
      {R"({"recover_operation_id":")" + std::string(kRecover) + R"(","prompt":"again"})", service(), "c",
       "ToolCallError: Supply recover_operation_id alone"},
      {R"({"recover_operation_id":")" + std::string(kRecover) + R"(","reference_image_paths":["a.png"]})", service(),
       "c", "ToolCallError: Supply recover_operation_id alone"},
      {R"({"prompt":"x","extra":1})", service(), "c", ""},
      // Past every check: loopback roots, and a recovery with nothing else set (no tool-call
      // identity needed), reach the credentials.
      {fresh, service("http://127.0.0.2/"), "c", "ToolCallError: " + kNoLogin},
      {fresh, service("http://[::1]:8080/", "http://127.1.2.3/"), "c", "ToolCallError: " + kNoLogin},
      {R"({"recover_operation_id":")" + std::string(kRecover) +
           R"(","prompt":null,"output_path":null,"aspect_ratio":null,"reference_image_paths":[]})",
       service(), "", "ToolCallError: " + kNoLogin},
  };
  for (const auto& c : cases) {
    std::string got = run(c.args, c.backend, c.identity);
    if (c.want.empty()) EXPECT_TRUE(got.starts_with("JsonError: unknown field `extra`")) << got;
    else EXPECT_EQ(got, c.want) << c.args;
  }
  // Covers all cases at once: neither a refused call nor one stopped at the credentials may leave
  // an operation directory behind.
  EXPECT_FALSE(fs::exists(ops));
}

TEST_F(ImageGenCall, OperationIdFollowsTheToolCall) {
  auto b = service();
  CallContext ctx{.policy = policy, .cancel = {}, .call_identity = "call-7", .progress = std::nullopt, .backend = b};
  Args fresh;
  fresh.prompt = "a cat";
  // The id is recomputed from the namespace and the identity, then asked for twice: the same tool
  // call must give the same id, and "call-8" a different one. The prompt plays no part in it.
  auto id = operation_id(fresh, ctx);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, dovek_formats::uuid_v5(b->operation_namespace, "call-7").to_string());
  EXPECT_EQ(*operation_id(fresh, ctx), *id);
  ctx.call_identity = "call-8";
  EXPECT_NE(*operation_id(fresh, ctx), *id);
  Args recover;
  recover.recover_operation_id = std::string(kRecover);
  // A recovered id comes back unchanged, whatever the call identity is.
  EXPECT_EQ(*operation_id(recover, ctx), kRecover);
  // The namespace is the workspace's: another workspace derives other ids.
  EXPECT_NE(backend::make_backend("", "", ops, nullptr, "/other")->operation_namespace, b->operation_namespace);
}

TEST_F(ImageGenCall, FailuresOfAKnownOperationAskForRecovery) {
  auto b = service();
  // No receipt yet: the failure is reported plainly.
  EXPECT_EQ(run(R"({"prompt":"a cat","output_path":"cat.png"})", b),
            "ToolCallError: Image credentials or organization are unavailable; sign in and select an organization");
  // Cancelled before the call starts, so the answer comes from the check ahead of the race and the
  // credentials are not asked for.
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(run(R"({"prompt":"a cat","output_path":"cat.png"})", b, "call-7", cancelled),
            "ToolCallError: Cancelled; remote work may continue if already dispatched");
  // With a receipt, the same failures name the operation to recover.
  Args fresh;
  fresh.prompt = "a cat";
  // Uses the policy, identity and backend that run() will use, so the directory made below is the
  // one the call looks in.
  std::string id = *operation_id(fresh, {policy, {}, "call-7", std::nullopt, b});
  fs::create_directories(ops / id);
  // The receipt's presence under the operation id is what changes the message; its content is only
  // an empty object, and the underlying credentials failure stays the same.
  std::ofstream(ops / id / "receipt.json") << "{}";
  EXPECT_EQ(run(R"({"prompt":"a cat","output_path":"cat.png"})", b),
            "ToolCallError: Image operation " + id +
                ": Image credentials or organization are unavailable; sign in and select an organization. Use "
                "image_gen with recover_operation_id=" +
                id + "; do not generate again");
  // An early cancellation also names the operation once a receipt exists, since the id is fixed
  // before the token is looked at.
  EXPECT_EQ(run(R"({"prompt":"a cat","output_path":"cat.png"})", b, "call-7", cancelled),
            "ToolCallError: Image operation " + id +
                ": Cancelled; remote work may continue if already dispatched. Use image_gen with "
                "recover_operation_id=" +
                id + "; do not generate again");
}

}  // namespace
}  // namespace dovek_tools::image_gen
