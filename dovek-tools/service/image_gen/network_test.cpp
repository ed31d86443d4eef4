/*
 * Runs generate_image against a local gRPC server and checks both what goes over the wire and what
 * comes back. Replies are built by hand from raw protobuf bytes, so the field numbers are tested
 * apart from the encoder. The handlers capture a local variable by reference, and each test
 * changes that variable between calls to choose the next answer. Failures are compared by their
 * full message text.
 */
#include "dovek-tools/service/image_gen/network.h"

#include <gtest/gtest.h>

#include "testing/grpc_server.h"

namespace dovek_tools::image_gen {
namespace {

using dovek_testing::GrpcReply;
using dovek_testing::GrpcServer;

const ImageIdentity kIdentity{"acct", "6f1c2d3e-4b5a-4c6d-8e7f-8091a2b3c4d5", "tok"};

// Builds one length-delimited protobuf field: tag, length, bytes. ld(1, "op") gives 0x0A, since 1
// << 3 | 2 is 10, then 0x02, then "op". Tag and length take one byte each, so this holds for field
// numbers up to 15 and contents up to 127 bytes.
std::string ld(int number, std::string_view bytes) {
  return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(bytes.size()) + std::string(bytes);
}

GenerateImageRequest request() {
  return {.organization_id = kIdentity.organization,
          .operation_id = "0b6c1e9a-2f43-4d7e-9a51-3c8d2e7f6a10",
          .model = "gemini-3-pro-image",
          .prompt = "a fox",
          .reference_file_ids = {},
          .aspect_ratio = 1,
          .resolution = 1,
          .output_format = 2,
          .filename = "fox"};
}

std::string failure(const std::expected<GenerateImageResponse, Error>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(ImageNetwork, SendsTheRequestAndDecodesEveryOutcome) {
  GrpcServer server;
  // The four raw bytes are two varint fields, which ld cannot build: 0x20 is the tag of field 4
  // with value 0x40, or 64, and 0x28 that of field 5 with 0x30, or 48.
  std::string image = ld(1, "f-1") + ld(2, "https://s/x") + ld(3, "image/png") + "\x20\x40\x28\x30" + ld(6, "t");
  std::string head = ld(1, "op") + ld(2, "req") + ld(3, "gemini-3-pro-image");
  std::string answer;
  server.on(std::string(kGenerateImagePath), [&](const auto&) { return GrpcReply::ok(answer); });
  answer = head + ld(4, image);
  auto r = network::generate_image(server.base_url(), kIdentity, request());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->operation_id, "op");
  EXPECT_EQ(r->request_id, "req");
  EXPECT_EQ(r->model, "gemini-3-pro-image");
  auto* generated = std::get_if<GeneratedImage>(&r->outcome);
  ASSERT_NE(generated, nullptr);
  EXPECT_EQ(generated->file_id, "f-1");
  EXPECT_EQ(generated->display_url, "https://s/x");
  EXPECT_EQ(generated->width, 64u);
  EXPECT_EQ(generated->height, 48u);

  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The path is spelled out instead of using kGenerateImagePath, so an accidental change to the
  // constant fails here.
  EXPECT_EQ(calls[0].path, "/velmora.images.v1.ImageService/GenerateImage");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(calls[0].header("grpc-timeout"), "270S");
  EXPECT_EQ(calls[0].message(), dovek_formats::protobuf::encode(request()));

  // `index` is the position in the outcome variant, where 0 is the monostate. An empty field 6
  // still selects NoImage, since presence alone decides, and the unknown field inside field 7 is
  // skipped.
  struct Case {
    std::string reply;
    size_t index;
  } cases[] = {
      {head + ld(5, ld(1, "no")), 2},
      {head + ld(6, ""), 3},
      {head + ld(7, ld(1, "extra")), 4},
      {head + ld(8, ld(1, "?")), 5},
      {head + ld(7, "") + ld(5, ""), 2},  // the last member on the wire wins
      {head, 0},
  };
  for (const auto& c : cases) {
    answer = c.reply;
    // The added slash shows that a host root may end in "/" and still reach the same path.
    auto o = network::generate_image(server.base_url() + "/", kIdentity, request());
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->outcome.index(), c.index);
  }
}

TEST(ImageNetwork, RefusesBadEndpointsAndTokensAndMapsStatuses) {
  GrpcServer server;
  // 16 is gRPC Unauthenticated, and 14 further down is Unavailable.
  uint32_t code = 16;
  server.on(std::string(kGenerateImagePath), [&](const auto&) { return GrpcReply::status_only(code, "no"); });
  EXPECT_EQ(failure(network::generate_image(server.base_url(), kIdentity, request())),
            "Image service returned The request does not have valid authentication credentials; recover the same "
            "operation");
  code = 14;
  EXPECT_EQ(failure(network::generate_image(server.base_url(), kIdentity, request())),
            "Image service returned The service is currently unavailable; recover the same operation");
  const std::string endpoint_refused = "Image endpoints must be HTTPS host roots (HTTP only on loopback)";
  EXPECT_EQ(failure(network::generate_image("http://example.com/", kIdentity, request())), endpoint_refused);
  EXPECT_EQ(failure(network::generate_image("https://images.example/v1", kIdentity, request())), endpoint_refused);
  ImageIdentity broken = kIdentity;
  broken.token = "a\nb";
  EXPECT_EQ(failure(network::generate_image(server.base_url(), broken, request())),
            "Image credentials or organization are unavailable; sign in and select an organization");
  // Two calls came from the two status checks; the bad endpoints and the bad token were refused
  // before reaching the server.
  EXPECT_EQ(server.calls().size(), 2u);
  std::string closed;
  {
    // The inner scope destroys the server but keeps its address, so the next call finds no
    // listener and fails at connecting.
    GrpcServer gone;
    closed = gone.base_url();
  }
  EXPECT_EQ(failure(network::generate_image(closed, kIdentity, request())),
            "Image service connection failed; recover the same operation");
}

// The client of the downloads from Storage keeps the time limits of those downloads.
TEST(ImageNetwork, TheStorageClientConnectsWithinTenSecondsAndEndsAfterSixty) {
  auto client = network::http();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->options().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(client->options().timeout, std::chrono::seconds(60));
  // http() leaves redirects unset, so this pins the default of ClientOptions.
  EXPECT_FALSE(client->options().follow_redirects);
}

}  // namespace
}  // namespace dovek_tools::image_gen
