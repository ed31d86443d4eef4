/*
 * Exercises Service in a temporary workspace: the receipt that prepare() builds, the calls it
 * refuses, and how identity checks and recovery messages depend on the receipt. The Fixture
 * supplies a fixed operation id, identity and policy, so the tests vary little more than the
 * arguments. No service is contacted; the endpoints are just copied and compared as text.
 */
#include "dovek-tools/service/image_gen/backend.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dovek-tools/service/image_gen/request.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_tools::image_gen::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOperation = "0b6c1e9a-2f43-4d7e-9a51-3c8d2e7f6a10";
const ImageIdentity kIdentity{"acct", "6f1c2d3e-4b5a-4c6d-8e7f-8091a2b3c4d5", "tok"};

// Members are initialised in declaration order, and op, service and policy are all built from
// work, so work must stay first. The credentials may be null because none of the methods tested
// here reads them.
struct Fixture {
  dovek_testing::TempDir work;
  fs::path op = work.path() / ".ops" / std::string(kOperation);
  Service service{.endpoint = "https://images.example/",
                  .storage = "https://storage.example/",
                  .root = work.path() / ".ops",
                  .credentials = nullptr,
                  .operation_namespace = {}};
  path_policy::PathPolicy policy = *path_policy::PathPolicy::create(work.path(), std::nullopt);
  // The operation directory is made up front: prepare() snapshots references into it, and a test
  // puts a link and a saved receipt there.
  Fixture() { fs::create_directories(op); }

  [[nodiscard]] std::expected<Receipt, Error> prepare(const Args& args) const {
    return service.prepare(args, kOperation, policy, kIdentity, op);
  }
};

Args args(std::string prompt, std::string output) {
  Args a;
  a.prompt = std::move(prompt);
  a.output_path = std::move(output);
  return a;
}

TEST(ImageService, PrepareBuildsTheReceiptAndItsRequest) {
  Fixture f;
  std::ofstream(f.work.path() / "ref.webp", std::ios::binary) << dovek_testing::webp_image(3, 3);
  // The padding, the upper-case extension and the space in the name are deliberate: the request
  // must hold "a red fox", the JPEG format and the stem "Fox Den". The directory "out" does not
  // exist, which must not stop preparation.
  Args a = args("  a red fox \n", "out/Fox Den.JPEG");
  a.aspect_ratio = "16:9";
  a.reference_image_paths = {"ref.webp"};
  auto receipt = f.prepare(a);
  ASSERT_TRUE(receipt) << receipt.error().message();
  // The receipt keeps the input as given, with the padding that the request below has lost.
  EXPECT_EQ(receipt->input, a);
  EXPECT_EQ(receipt->account, "acct");
  EXPECT_EQ(receipt->organization, kIdentity.organization);
  EXPECT_EQ(receipt->workspace, f.policy.root());
  EXPECT_EQ(receipt->endpoint, "https://images.example/");
  EXPECT_EQ(receipt->storage, "https://storage.example/");
  EXPECT_EQ(receipt->output, f.policy.root() / "out" / "Fox Den.JPEG");
  ASSERT_EQ(receipt->references.size(), 1u);
  // The snapshot is named by its position in the list, counted from 1, and not after ref.webp.
  EXPECT_EQ(receipt->references[0].name, "reference-1.webp");
  auto request = dovek_formats::protobuf::decode<GenerateImageRequest>(receipt->request);
  ASSERT_TRUE(request);
  // The encoded request is decoded again and compared whole, so a field filled by mistake fails
  // too. "16:9" is sent as 9 and ".JPEG" as 2.
  EXPECT_EQ(*request, (GenerateImageRequest{.organization_id = kIdentity.organization,
                                            .operation_id = std::string(kOperation),
                                            .model = "gemini-3-pro-image",
                                            .prompt = "a red fox",
                                            .reference_file_ids = {},
                                            .aspect_ratio = 9,
                                            .resolution = 1,
                                            .output_format = 2,
                                            .filename = "Fox Den"}));
  EXPECT_FALSE(fs::exists(f.op / "receipt.json"));  // preparing saves nothing

  // With no ratio given the request holds 1, and a single non-ASCII letter is enough for a
  // descriptive stem.
  Args plain = args("p", "é.png");
  auto defaults = f.prepare(plain);
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(dovek_formats::protobuf::decode<GenerateImageRequest>(defaults->request)->aspect_ratio, 1);
}

TEST(ImageService, PrepareRefusesInTheOrderOfItsChecks) {
  Fixture f;
  std::ofstream(f.work.path() / "taken.png") << "x";
  // The target is never created, so a check that followed the link would take the path for free.
  fs::create_symlink(f.work.path() / "nowhere.png", f.work.path() / "dangling.png");
  Args no_output;
  no_output.prompt = "p";
  Args ratio = args("p", "new.png");
  ratio.aspect_ratio = "4:5 ";
  Args six = args("p", "new.png");
  // Six is one over the limit. None of these files exists, yet the count has to be what is
  // reported, so it must be checked before a missing file is noticed.
  six.reference_image_paths.assign(6, "x.png");
  // Exactly the prompt limit. One more byte is refused in the table, while the last check wraps
  // the same text in spaces and expects success.
  std::string exact(16384, 'p');
  struct Case {
    Args args;
    std::string shown;
  } cases[] = {
      {args("", "new.png"), "A nonempty prompt of at most 16384 UTF-8 bytes is required"},
      {args(" \u3000\n", "new.png"), "A nonempty prompt of at most 16384 UTF-8 bytes is required"},
      {args(exact + "p", "new.png"), "A nonempty prompt of at most 16384 UTF-8 bytes is required"},
      {no_output, "output_path is required"},
      {args("p", "taken.png"), "Output already exists; choose a new output_path"},
      {args("p", "dangling.png"), "Output already exists; choose a new output_path"},
      {args("p", "new.webp"), "output_path must end in .png, .jpg or .jpeg"},
      {args("p", "___.png"), "Use a descriptive filename of at most 240 bytes"},
      {args("p", std::string(241, 'a') + ".png"), "Use a descriptive filename of at most 240 bytes"},
      {ratio, "Unsupported image aspect ratio"},
      {six, "At most five reference images are supported"},
  };
  for (const auto& c : cases) {
    auto r = f.prepare(c.args);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.shown) << c.args.output_path.value_or("-");
  }
  // Both limits are inclusive: the 16386 bytes given shrink to 16384 by trimming, and the stem has
  // exactly 240 bytes.
  EXPECT_TRUE(f.prepare(args(" " + exact + " ", std::string(240, 'a') + ".png")));
}

TEST(ImageService, IdentityAndRecoveryFollowTheReceipt) {
  Fixture f;
  auto receipt = f.prepare(args("p", "cat.png"));
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(f.service.validate_identity(*receipt, kIdentity, f.policy));
  // Each call changes fresh copies of a matching receipt and identity, so a refusal can come from
  // nothing but the field its lambda touched.
  auto other = [&](auto change) {
    Receipt r = *receipt;
    ImageIdentity id = kIdentity;
    change(r, id);
    auto v = f.service.validate_identity(r, id, f.policy);
    return v ? std::string("ok") : v.error().message();
  };
  const std::string refused = "Image operation belongs to another account, organization, workspace or endpoint";
  EXPECT_EQ(other([](Receipt&, ImageIdentity& id) { id.account = "other"; }), refused);
  EXPECT_EQ(other([](Receipt&, ImageIdentity& id) { id.organization = "other"; }), refused);
  EXPECT_EQ(other([](Receipt& r, ImageIdentity&) { r.workspace = "/elsewhere"; }), refused);
  // This differs from the configured endpoint by the final slash alone, and that is enough to
  // refuse.
  EXPECT_EQ(other([](Receipt& r, ImageIdentity&) { r.endpoint = "https://images.example"; }), refused);
  EXPECT_EQ(other([](Receipt& r, ImageIdentity&) { r.storage = "https://other.example/"; }), refused);
  // A trailing slash adds no component to the workspace, so this still matches, unlike the
  // endpoint above.
  EXPECT_EQ(other([](Receipt& r, ImageIdentity&) { r.workspace += "/"; }), "ok");

  Error busy{Error::Busy{}};
  // The operation directory exists but holds no receipt yet, so the error comes back without an
  // instruction to recover.
  EXPECT_EQ(f.service.recovery_error(kOperation, busy).message(), "Image operation is already running locally");
  std::ofstream(f.work.path() / "elsewhere.json") << "{}";
  // The link leads to a regular file, so this would pass if the check followed links.
  fs::create_symlink(f.work.path() / "elsewhere.json", f.op / "receipt.json");
  EXPECT_EQ(f.service.recovery_error(kOperation, busy).message(), "Image operation is already running locally");
  // The link is removed first so that the last check sees a receipt written by save_receipt and
  // not the link.
  fs::remove(f.op / "receipt.json");
  ASSERT_TRUE(save_receipt(f.op, *receipt));
  EXPECT_EQ(f.service.recovery_error(kOperation, busy).message(),
            "Image operation " + std::string(kOperation) +
                ": Image operation is already running locally. Use image_gen with recover_operation_id=" +
                std::string(kOperation) + "; do not generate again");
}

}  // namespace
}  // namespace dovek_tools::image_gen::backend
