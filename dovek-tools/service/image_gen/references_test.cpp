/*
 * Checks reference snapshots and uploads with temporary directories and a local HTTP server that
 * records what it receives. One test takes snapshots from image files; the upload tests start from
 * a receipt and snapshot files that agree, then look at what was sent, what was saved, or what is
 * refused once the two disagree. The storage client is also driven directly, to pin how a status,
 * body or bad argument becomes an error message. Recorded request counts show which refusals
 * happen before anything is sent.
 */
#include "dovek-tools/service/image_gen/references.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dovek-tools/service/image_gen/request.h"
#include "dovek-tools/service/storage.h"
#include "formats/digest.h"
#include "formats/uuid.h"
#include "log/log.h"
#include "testing/endless_body.h"
#include "testing/http_server.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_tools::image_gen {
namespace {

namespace fs = std::filesystem;
using dovek_testing::HttpResponse;

// The stream is a temporary, so the file is flushed and closed when the statement ends and a later
// read sees all the bytes. Writing to an existing path truncates it, which lets a test replace a
// snapshot.
void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Folds the result into one string, so a single comparison checks both that a call failed and why.
// An unexpected success shows up as "ok".
template <class T>
std::string failure(const std::expected<T, Error>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Used both in the receipt's request and in the path the server answers on, so an upload built
// from another organization would find no handler.
constexpr std::string_view kOrg = "6f1c2d3e-4b5a-4c6d-8e7f-8091a2b3c4d5";
// Kept as text for the request and parsed again to recompute the expected Idempotency-Key.
constexpr std::string_view kOperation = "0b6c1e9a-2f43-4d7e-9a51-3c8d2e7f6a10";

TEST(ImageReferences, SnapshotsCheckedCopiesWithinOneBudget) {
  dovek_testing::TempDir work;
  fs::create_directory(work.path() / "op");
  auto policy = path_policy::PathPolicy::create(work.path(), std::nullopt);
  ASSERT_TRUE(policy);
  // PNG bytes go under a .JPG name: the description must follow the bytes, giving image/png and a
  // .png name.
  std::string png = dovek_testing::png_image(4, 3, 7);
  write(work.path() / "photo.JPG", png);
  auto refs = references::snapshot({"photo.JPG"}, *policy, work.path() / "op");
  ASSERT_TRUE(refs) << refs.error().message();
  ASSERT_EQ(refs->size(), 1u);
  // The described name counts from 1 while the file on disk counts from 0, so the first reference
  // is "reference-1.png" in the receipt and "reference-0" in the directory.
  EXPECT_EQ((*refs)[0], (Reference{"reference-1.png", "image/png", dovek_formats::sha256_hex(png)}));
  EXPECT_EQ(files::read(work.path() / "op" / "reference-0", 1 << 20).value_or(""), png);

  // Six paths to a file that does not exist still give the count error, so the count is checked
  // before a path is opened.
  EXPECT_EQ(failure(references::snapshot(std::vector<std::string>(6, "missing.png"), *policy, work.path() / "op")),
            "At most five reference images are supported");
  // Each image alone stays below the 16777216-byte budget at 10485760 bytes, but the two together
  // come to 20971520. The failure therefore shows that the budget is shared by the whole call.
  write(work.path() / "a.png", dovek_testing::png_of_size(10 << 20, 1));
  write(work.path() / "b.png", dovek_testing::png_of_size(10 << 20, 2));
  EXPECT_EQ(failure(references::snapshot({"a.png", "b.png"}, *policy, work.path() / "op")),
            "Image file exceeds its byte limit");
  write(work.path() / "anim.gif", dovek_testing::gif_image());
  EXPECT_EQ(failure(references::snapshot({"anim.gif"}, *policy, work.path() / "op")),
            "Expected PNG, JPEG or WebP image bytes");
}

// A receipt of three snapshotted references whose first is already uploaded.
Receipt three_references(const fs::path& op, std::vector<std::string>& snapshots) {
  Receipt receipt;
  // One file id against three references leaves indexes 1 and 2 pending: the number of ids is the
  // position at which uploading resumes.
  GenerateImageRequest request{.organization_id = std::string(kOrg),
                               .operation_id = std::string(kOperation),
                               .model = "gemini-3-pro-image",
                               .prompt = "p",
                               .reference_file_ids = {"id-0"},
                               .aspect_ratio = 1,
                               .resolution = 1,
                               .output_format = 1,
                               .filename = "cat"};
  receipt.request = dovek_formats::protobuf::encode(request);
  for (int i = 0; i < 3; ++i) {
    // The index varies the picture, so sending the wrong snapshot would not match the expected
    // body.
    snapshots.push_back(dovek_testing::png_image(2, 2, static_cast<uint8_t>(i)));
    write(op / ("reference-" + std::to_string(i)), snapshots.back());
    // The digest is taken from the same bytes that were just written, so receipt and directory
    // agree until a test changes one of them.
    receipt.references.push_back(
        {"reference-" + std::to_string(i + 1) + ".png", "image/png", dovek_formats::sha256_hex(snapshots.back())});
  }
  return receipt;
}

TEST(ImageReferences, UploadsOnlyThePendingSnapshotsOneByOne) {
  dovek_testing::TempDir op;
  std::vector<std::string> snapshots;
  Receipt receipt = three_references(op.path(), snapshots);
  dovek_testing::HttpServer storage;
  // Counts answers across requests, so the ids end in 1 and then 2. The text before it leaves room
  // for one digit, which keeps the id a well-formed UUID.
  int next = 1;
  std::string path = "/organizations/" + std::string(kOrg) + "/upload";
  storage.on("POST", path, [&](const auto&) {
    return HttpResponse::text(200, R"({"id":"00000000-0000-4000-8000-00000000000)" + std::to_string(next++) + "\"}",
                              "application/json");
  });
  ImageIdentity identity{"acct", std::string(kOrg), "tok"};
  auto done = references::upload_pending(storage.base_url(), op.path(), identity, receipt);
  ASSERT_TRUE(done) << done.error().message();

  auto requests = storage.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto operation = dovek_formats::Uuid::parse(kOperation);
  // Request i carries reference i + 1, because reference 0 already has an id. For i = 0 the key
  // uses index 1, the file name is reference-2.png and the bytes are snapshots[1].
  for (size_t i = 0; i < 2; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
    EXPECT_EQ(r.header("Idempotency-Key"), references::idempotency_key(*operation, i + 1));
    // The boundary is the client's choice, so only the text before it is compared.
    EXPECT_TRUE(r.header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
    // The headers, the blank line and the snapshot are searched for as one string, which ties the
    // name, the type and the exact bytes to the same part.
    std::string name = "filename=\"reference-" + std::to_string(i + 2) + ".png\"\r\nContent-Type: image/png\r\n\r\n";
    EXPECT_NE(r.body.find(name + snapshots[i + 1] + "\r\n"), std::string::npos);
    EXPECT_NE(r.body.find("name=\"source\"\r\n\r\nupload\r\n"), std::string::npos);
    EXPECT_LT(r.body.find("name=\"file\""), r.body.find("name=\"source\""));
  }
  EXPECT_NE(references::idempotency_key(*operation, 1), references::idempotency_key(*operation, 2));
  // Reads the receipt back from disk, since a resumed operation depends on what was saved and not
  // on the object in memory.
  auto saved = load_receipt(op.path());
  ASSERT_TRUE(saved);
  auto request = dovek_formats::protobuf::decode<GenerateImageRequest>(saved->request);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->reference_file_ids, (std::vector<std::string>{"id-0", "00000000-0000-4000-8000-000000000001",
                                                                   "00000000-0000-4000-8000-000000000002"}));
  EXPECT_EQ(*saved, receipt);

  // Nothing pending: the counts are still checked, nothing is sent.
  ASSERT_TRUE(references::upload_pending(storage.base_url(), op.path(), identity, receipt));
  EXPECT_EQ(storage.requests().size(), 2u);
}

TEST(ImageReferences, RefusesChangedSnapshotsAndBrokenReceiptsBeforeSending) {
  dovek_testing::TempDir op;
  std::vector<std::string> snapshots;
  Receipt changed = three_references(op.path(), snapshots);
  // Adds one byte to the first pending snapshot while the receipt keeps the old digest, so the
  // mismatch must be noticed before the first request.
  write(op.path() / "reference-1", snapshots[1] + "x");
  Receipt bad_request = changed;
  // A lone 0xff is a varint whose continuation bit promises another byte, so the request cannot be
  // decoded. The altered snapshot is still in the directory, yet the request error wins: decoding
  // comes before the digest check.
  bad_request.request = "\xff";
  Receipt too_many_ids = changed;
  // The request still holds one file id while no reference is left, so there are more ids than
  // references.
  too_many_ids.references.resize(0);
  dovek_testing::HttpServer storage;
  ImageIdentity identity{"acct", std::string(kOrg), "tok"};
  struct Case {
    Receipt receipt;
    std::string shown;
  } cases[] = {
      {changed, "Image reference snapshot changed"},
      {bad_request, "Invalid image request receipt"},
      {too_many_ids, "Invalid image reference receipt"},
  };
  for (auto& c : cases)
    EXPECT_EQ(failure(references::upload_pending(storage.base_url(), op.path(), identity, c.receipt)), c.shown);
  EXPECT_TRUE(storage.requests().empty());
}

TEST(StorageUpload, MapsTheAnswersOfStorage) {
  dovek_testing::HttpServer storage;
  std::string path = "/organizations/" + std::string(kOrg) + "/upload";
  // Registers the answer on the same path before each upload, then returns either the id or the
  // error message, so both outcomes compare as text.
  auto upload = [&](HttpResponse answer) {
    storage.on("POST", path, [answer](const auto&) { return answer; });
    auto r = storage::upload(storage.base_url(), kOrg, "tok", "key", "bytes", "reference-1.png", "image/png");
    return r ? *r : r.error().message();
  };
  std::string valid = "00000000-0000-4000-8000-00000000000a";
  EXPECT_EQ(upload(HttpResponse::text(201, R"({"id":")" + valid + "\"}")), valid);
  // Only the 500 is expected to log. The 200 answers fail on their bodies: an id with an
  // upper-case digit, a numeric id, and a good id followed by 1048577 blanks, one more than 1 MiB,
  // where size alone is the reason.
  struct Case {
    HttpResponse answer;
    std::string shown;
    bool warned;
  } cases[] = {
      {HttpResponse::text(401, ""),
       "Image service returned The request does not have valid authentication credentials; recover the same "
       "operation",
       false},
      {HttpResponse::text(413, ""), "Image Storage request failed; recover the same operation", false},
      {HttpResponse::text(500, ""), "Image Storage request failed; recover the same operation", true},
      {HttpResponse::text(200, R"({"id":"00000000-0000-4000-8000-00000000000A"})"),
       "Image Storage request failed; recover the same operation", false},
      {HttpResponse::text(200, R"({"id":7})"), "Image Storage request failed; recover the same operation", false},
      {HttpResponse::text(200, R"({"id":")" + valid + "\"}" + std::string(1048577, ' ')),
       "Image Storage request failed; recover the same operation", false},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the event count from including those of earlier cases.
    dovek_log::Capture capture;
    EXPECT_EQ(upload(c.answer), c.shown);
    auto events = capture.events();
    EXPECT_EQ(events.size(), c.warned ? 1u : 0u) << c.answer.status;
    // EXPECT_EQ does not stop the test, so the empty check keeps events[0] from being read when no
    // event arrived.
    if (c.warned && !events.empty()) {
      EXPECT_EQ(events[0].target, "dovek_tools::storage");
      EXPECT_EQ(events[0].message, "storage refused an upload");
      EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"status", "500"}}));
    }
  }
  size_t sent = storage.requests().size();
  auto refused = [](std::string_view root, std::string_view org, std::string_view mime) {
    return failure(storage::upload(root, org, "tok", "key", "b", "f.png", mime));
  };
  // Each call spoils one argument: plain HTTP to a host that is not loopback, an organization that
  // is not a canonical id, and a MIME type without its slash. The request count below shows that
  // none was sent.
  EXPECT_EQ(refused("http://example.com/", kOrg, "image/png"), "Invalid reference upload");
  EXPECT_EQ(refused(storage.base_url(), "ORG", "image/png"), "Invalid reference upload");
  EXPECT_EQ(refused(storage.base_url(), kOrg, "image png"), "Invalid reference upload");
  EXPECT_EQ(storage.requests().size(), sent);
}

// An answer whose body never ends is refused at the answer's bound, or unread when its status
// already refuses: neither fills memory nor waits for the body's end.
TEST(StorageUpload, AnAnswerWithoutEndIsRefused) {
  for (unsigned status : {201u, 500u}) {
    // Blanks are legal padding before a JSON value, so with status 201 the body is never malformed
    // and only its size can end the read.
    dovek_testing::EndlessBody storage(status, "application/json", std::string(4096, ' '));
    auto r = storage::upload(storage.base_url(), kOrg, "tok", "key", "bytes", "reference-1.png", "image/png");
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message(), "Image Storage request failed; recover the same operation") << status;
  }
}

}  // namespace
}  // namespace dovek_tools::image_gen
