// image_gen as the registry runs it: the paths its call resolves are reported with the outcome.
#include <gtest/gtest.h>

#include <fstream>

#include "dovek-tools/builtin/dispatch_testing.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/service/image_gen/backend.h"
#include "dovek-tools/service/image_gen/network.h"
#include "dovek-tools/service/image_gen/request.h"
#include "testing/grpc_server.h"
#include "testing/http_server.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_tools::registry {
namespace {

using dovek_testing::GrpcReply;
using dovek_testing::HttpResponse;
using image_gen::Credentials;
using image_gen::ImageIdentity;

constexpr std::string_view kOrg = "6f1c2d3e-4b5a-4c6d-8e7f-8091a2b3c4d5";
constexpr std::string_view kFile = "11111111-2222-4333-8444-555555555555";

// Answers with the same identity whatever account string it is given.
struct OneAccount final : Credentials {
  [[nodiscard]] dovek_async::Async<std::expected<ImageIdentity, image_gen::Error>> get(
      std::optional<std::string>) const override {
    co_return ImageIdentity{"acct", std::string(kOrg), "tok"};
  }
};

// Encodes one length-delimited protobuf field: a tag byte, a length byte, then the bytes. Both are
// written as single bytes, so the number must be at most 15 and the content under 128 bytes. For
// example, ld(2, "r-1") gives 0x12, 0x03 and the three characters.
std::string ld(int number, std::string_view bytes) {
  return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(bytes.size()) + std::string(bytes);
}

TEST(ImageGenDispatch, ReportsTheSavedImagesPathAmongTheCallsObservedPaths) {
  dovek_testing::TempDir work;
  dovek_testing::HttpServer storage;
  dovek_testing::GrpcServer images;
  std::string png = dovek_testing::png_image(4, 3, 9);
  storage.on("GET", "/files/out", [&](const auto&) { return HttpResponse::text(200, png, "image/png"); });
  images.on(std::string(image_gen::kGenerateImagePath), [&](const dovek_testing::GrpcCall& call) {
    auto request = dovek_formats::protobuf::decode<image_gen::GenerateImageRequest>(call.message());
    // The last four bytes are fields 4 and 5 as varints, with tags 4 << 3 = 0x20 and 5 << 3 =
    // 0x28, holding the 4 and 3 that png_image was given. The whole message is nested by ld below,
    // so its total must stay under 128 bytes too.
    std::string image = ld(1, kFile) + ld(2, storage.base_url() + "/files/out") + ld(3, "image/png") +
                        std::string("\x20\x04\x28\x03", 4);
    // The operation id is taken from the decoded request, so the reply belongs to the operation
    // the tool started. A request that does not decode gets an empty id.
    return GrpcReply::ok(ld(1, request ? request->operation_id : "") + ld(2, "r-1") + ld(3, "gemini-3-pro-image") +
                         ld(4, image));
  });

  ToolContext ctx;
  ctx.workspace_root = work.path();
  ctx.image_service = std::make_shared<const image_gen::backend::Service>(
      image_gen::backend::Service{.endpoint = images.base_url(),
                                  .storage = storage.base_url() + "/",
                                  .root = work.path() / ".state" / "image-operations",
                                  .credentials = std::make_shared<OneAccount>(),
                                  .operation_namespace = {}});
  auto reg = dispatch_testing::registry(std::move(ctx));
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  // The output path is relative, so it is resolved against the context's workspace root, where the
  // file is read back below.
  auto outcome = dispatch_testing::dispatch(
      reg, "call-1", "image_gen", dispatch_testing::json(R"({"prompt":"a cat","output_path":"cat.png"})"), tx);
  ASSERT_FALSE(outcome.is_error) << outcome.text();
  std::ifstream in(work.path() / "cat.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  // Resolved when the operation is prepared and again when the image is saved.
  const auto output = std::filesystem::canonical(work.path()) / "cat.png";
  // The comparison is of the whole list, so a path that was merged, missing or left in a
  // non-canonical form fails it.
  EXPECT_EQ(outcome.touched_paths, (std::vector<std::filesystem::path>{output, output}));
}

}  // namespace
}  // namespace dovek_tools::registry
