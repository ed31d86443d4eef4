/*
 * Runs deliver() against local HTTP servers and a temporary workspace and compares each outcome as
 * text. The Fixture serves a small PNG together with a GeneratedImage that matches it; the tests
 * then alter the served bytes, the URL or the reported size to provoke a refusal. They cover
 * repeated delivery, both sides of the byte limit and bodies without an end.
 */
#include "dovek-tools/service/image_gen/delivery.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dovek-tools/service/image_gen/files.h"
#include "testing/endless_body.h"
#include "testing/http_server.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_tools::image_gen::delivery {
namespace {

namespace fs = std::filesystem;
using dovek_testing::HttpResponse;

struct Fixture {
  dovek_testing::TempDir work;
  path_policy::PathPolicy policy = *path_policy::PathPolicy::create(work.path(), std::nullopt);
  // The directory "out" is not created here, so a successful delivery has to make it.
  fs::path output = policy.root() / "out" / "cat.png";
  dovek_testing::HttpServer storage;
  std::string png = dovek_testing::png_image(4, 3, 5);

  Fixture() {
    // The handler reads png when a request arrives, so a test that assigns a new image changes
    // what the next download gets. It also holds the Fixture's address, so the Fixture must not be
    // copied or moved.
    storage.on("GET", "/files/cat", [this](const auto&) { return HttpResponse::text(200, png, "image/png"); });
  }
  // Type and dimensions match the served PNG, so a refusal comes from what a test changes.
  GeneratedImage image(std::string url_tail = "/files/cat?sig=1") const {
    return {.file_id = "f",
            .display_url = storage.base_url() + url_tail,
            .mime_type = "image/png",
            .width = 4,
            .height = 3,
            .text = std::nullopt};
  }
  // Success and failure both become one string, so a table can state either outcome as plain text.
  std::string deliver(const GeneratedImage& image) const {
    auto r = delivery::deliver(storage.base_url() + "/", image, output, policy);
    if (!r) return r.error().message();
    return r->mime + " " + std::to_string(r->width) + "x" + std::to_string(r->height);
  }
};

TEST(ImageDelivery, PublishesVerifiedBytesOnceAndRecognisesThemLater) {
  Fixture f;
  EXPECT_EQ(f.deliver(f.image()), "image/png 4x3");
  EXPECT_EQ(files::read(f.output, 1 << 20).value_or(""), f.png);
  ASSERT_EQ(f.storage.requests().size(), 1u);
  // The URL alone has to be enough; no token may reach Storage.
  EXPECT_FALSE(f.storage.requests()[0].header("authorization"));
  EXPECT_EQ(f.deliver(f.image()), "image/png 4x3");  // the same image again: nothing written
  // Same dimensions but other content: the new image passes verification, so the comparison with
  // the file on disk is what refuses it.
  f.png = dovek_testing::png_image(4, 3, 6);
  EXPECT_EQ(f.deliver(f.image()), "Image generated remotely, but output already exists with different content");
  EXPECT_NE(files::read(f.output, 1 << 20).value_or(""), f.png);
}

TEST(ImageDelivery, RefusesWhatIsNotTheImageAskedFor) {
  Fixture f;
  // A valid PNG of exactly the permitted size; appending one byte puts it over.
  std::string at_limit = dovek_testing::png_of_size(kMaxImageBytes);
  // Decoded here to learn the dimensions this image has, which the report further down must state
  // correctly.
  auto limit_size = files::decode(at_limit, 2048, 33554432);
  ASSERT_TRUE(limit_size);
  f.storage.on("GET", "/files/limit", [&](const auto&) { return HttpResponse::text(200, at_limit, "image/png"); });
  f.storage.on("GET", "/files/over", [&](const auto&) { return HttpResponse::text(200, at_limit + "x"); });
  // The same excess as above, but split so that the limit is crossed by the second chunk, after
  // the first has filled it exactly.
  f.storage.on("GET", "/files/over-streamed", [&](const auto&) {
    return HttpResponse::streamed({{at_limit, {}}, {"x", {}}}, "image/png");
  });
  // The dimensions are right, so the format alone is at fault.
  f.storage.on("GET", "/files/webp",
               [](const auto&) { return HttpResponse::text(200, dovek_testing::webp_image(4, 3)); });
  f.storage.on("GET", "/files/broken", [](const auto&) { return HttpResponse::text(500, "no"); });
  GeneratedImage wrong_size = f.image();
  wrong_size.width = 5;
  std::string port = std::to_string(f.storage.port());
  struct Case {
    GeneratedImage image;
    std::string shown;
  } cases[] = {
      {{"f", "http://127.0.0.1:" + std::to_string(f.storage.port() + 1) + "/files/cat", "image/png", 4, 3, {}},
       "Image delivery URL must use the configured Storage origin"},
      {{"f", "http://u@127.0.0.1:" + port + "/files/cat", "image/png", 4, 3, {}},
       "Image delivery URL must use the configured Storage origin"},
      {f.image("/files/cat#x"), "Image delivery URL must use the configured Storage origin"},
      {f.image("/files/missing"), "Image Storage request failed; recover the same operation"},
      {f.image("/files/broken"), "Image Storage request failed; recover the same operation"},
      {f.image("/files/over"), "Image response exceeds byte limit"},
      {f.image("/files/over-streamed"), "Image response exceeds byte limit"},
      {f.image("/files/webp"), "Image bytes do not match the requested format or returned dimensions"},
      {wrong_size, "Image bytes do not match the requested format or returned dimensions"},
  };
  // The cases with a foreign port, a user name or a fragment fail on the URL itself, so nothing
  // needs to listen on the neighbouring port.
  for (const auto& c : cases) EXPECT_EQ(f.deliver(c.image), c.shown) << c.image.display_url;
  // Has to come before the delivery at the limit, which does write the file.
  EXPECT_FALSE(fs::exists(f.output));
  GeneratedImage limit{.file_id = "f",
                       .display_url = f.storage.base_url() + "/files/limit",
                       .mime_type = "image/png",
                       .width = limit_size->width,
                       .height = limit_size->height,
                       .text = {}};
  // The limit is inclusive: an image of exactly kMaxImageBytes is delivered.
  EXPECT_EQ(f.deliver(limit),
            "image/png " + std::to_string(limit_size->width) + "x" + std::to_string(limit_size->height));
}

// A body that never ends is refused at the byte limit, or unread when its status already
// refuses; nothing is written.
TEST(ImageDelivery, ABodyWithoutEndIsRefused) {
  dovek_testing::TempDir work;
  auto policy = *path_policy::PathPolicy::create(work.path(), std::nullopt);
  const fs::path output = policy.root() / "out" / "cat.png";
  struct Case {
    unsigned status;
    std::string shown;
  } cases[] = {
      {200, "Image response exceeds byte limit"},
      {404, "Image Storage request failed; recover the same operation"},
  };
  for (const auto& c : cases) {
    // The 65536-byte block fits 256 times into the 16777216-byte limit, and the next byte is too
    // much. The filler is not a PNG, so the expected message also shows that the limit acts before
    // decoding.
    dovek_testing::EndlessBody storage(c.status, "image/png", std::string(65536, 'p'));
    GeneratedImage image{.file_id = "f",
                         .display_url = storage.base_url() + "/files/cat",
                         .mime_type = "image/png",
                         .width = 4,
                         .height = 3,
                         .text = std::nullopt};
    auto r = delivery::deliver(storage.base_url() + "/", image, output, policy);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().message(), c.shown);
    // Both cases share one output path, so a file left by the first would show up here as well.
    EXPECT_FALSE(fs::exists(output));
  }
}

}  // namespace
}  // namespace dovek_tools::image_gen::delivery
