/*
 * Runs read() against a saved session on disk, built anew for each test. SetUp writes a user
 * record with one large PNG and a reply whose two links put images at different positions, and
 * keeps the byte offset of both lines. request() turns such an offset into a request; the tests
 * then vary its fields and compare the page or the message text.
 */
#include "session-store/read/attachment.h"

#include <gtest/gtest.h>

#include "session-store/image.h"
#include "session-store/read_testing.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_session_store::read::attachment {
namespace {

class AttachmentReadTest : public read_testing::SavedSessionTest<dovek_testing::TempHomeTest> {
 protected:
  void SetUp() override {
    SavedSessionTest<dovek_testing::TempHomeTest>::SetUp();
    // 600,000 bytes is more than one page of 524,288 and less than two, so the paging test gets a
    // full page and a short one.
    big_bytes = dovek_testing::png_of_size(600000);
    big = image::snapshot_image(path(), big_bytes, "image/png", /*detail=*/std::nullopt).value();
    small = image::snapshot_image(path(), dovek_testing::gif_image(), "image/gif", /*detail=*/std::nullopt).value();
    ASSERT_TRUE(writer->materialize());
    // The saved length before an append is the offset at which the next line starts, so it must be
    // taken before the write.
    user_record = writer->saved_len().value();
    ASSERT_TRUE(writer->append_user_with_contexts("look", {big}, {}, {}, {}));
    reply_record = writer->saved_len().value();
    format::AssistantItem reply;
    reply.text = "images";
    format::ImageCollection gallery;
    gallery.items.push_back(format::CollectionItem{"caption", small});
    // This link has no image of its own, only a collection, so the reply's positions are: 0 empty,
    // 1 big, 2 small.
    reply.linked_images.push_back(format::LinkedImage{"gallery.html", std::nullopt, gallery});
    reply.linked_images.push_back(format::LinkedImage{"shot.png", big, std::nullopt});
    ASSERT_TRUE(writer->write_record(dovek_formats::Timestamp::now(),
                                     format::SessionItem::make<format::ItemKind::Assistant>(reply)));
  }
  AttachmentReadRequest request(uint64_t record, uint32_t index, const format::PersistedImage& image,
                                uint64_t offset = 0) {
    // The digest comes from the image passed in, so index and image must belong together for a
    // page to come back.
    return AttachmentReadRequest{.root = state_root(),
                                 .account_id = "acct",
                                 .session_id = id(),
                                 .cwd = "/work",
                                 .record = record,
                                 .index = index,
                                 .sha256 = image.sha256,
                                 .offset = offset};
  }

  std::string big_bytes;
  format::PersistedImage big, small;
  uint64_t user_record = 0, reply_record = 0;
};

TEST_F(AttachmentReadTest, PagesOfHalfAMebibyte) {
  auto first = read(request(user_record, 0, big)).value();
  EXPECT_EQ(first.data, big_bytes.substr(0, 524288));
  EXPECT_EQ(first.next_offset, 524288u);
  EXPECT_EQ(first.media_type, "image/png");
  EXPECT_EQ(first.sha256, big.sha256);
  EXPECT_EQ(first.size, 600000u);
  auto last = read(request(user_record, 0, big, 524288)).value();
  // What is left after the first page: 600,000 - 524,288 = 75,712.
  EXPECT_EQ(last.data.size(), 75712u);
  EXPECT_FALSE(last.next_offset);
  // An offset equal to the size is past the last byte and is refused, not answered with an empty
  // page.
  EXPECT_EQ(message(read(request(user_record, 0, big, 600000))),
            "content offset must be a boundary within the content");
}

TEST_F(AttachmentReadTest, LinkedImagesComeFirstThenCollectionItems) {
  EXPECT_EQ(message(read(request(reply_record, 0, big))), "persisted result not found") << "a link without an image";
  EXPECT_EQ(read(request(reply_record, 1, big))->size, 600000u);
  EXPECT_EQ(read(request(reply_record, 2, small))->media_type, "image/gif");
  EXPECT_EQ(message(read(request(reply_record, 3, small))), "persisted result not found");
}

TEST_F(AttachmentReadTest, RefusedRequests) {
  uint64_t size = writer->saved_len().value();
  // Each case starts from a request that would succeed, so the changed field alone explains the
  // message. The reads run while the table is built, not in the loop below.
  auto with = [&](auto change) {
    AttachmentReadRequest r = request(user_record, 0, big);
    change(r);
    return message(read(r));
  };
  struct Case {
    std::string got, message;
  } cases[] = {
      {with([](auto& r) { r.cwd = "work"; }), "invalid persisted session data: invalid attachment identity"},
      {with([](auto& r) { r.cwd = ""; }), "invalid persisted session data: invalid attachment identity"},
      {with([](auto& r) { r.sha256.pop_back(); }), "invalid persisted session data: invalid attachment identity"},
      {with([](auto& r) { r.cwd = "/elsewhere"; }), "invalid persisted session data: attachment workspace mismatch"},
      {with([](auto& r) { r.cwd = "/work/"; }), "ok"},
      {with([](auto& r) { r.account_id = "intruder"; }), "invalid persisted session data: session identity mismatch"},
      {with([](auto& r) { r.sha256 = std::string(64, '0'); }),
       "invalid persisted session data: attachment identity mismatch"},
      {with([&](auto& r) { r.record = user_record + 1; }), "content offset must be a boundary within the content"},
      {with([&](auto& r) { r.record = size; }), "content offset must be a boundary within the content"},
      {with([&](auto& r) { r.record = 0; }), "content offset must be a boundary within the content"},
      {with([](auto& r) { r.index = 1; }), "persisted result not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.message);

  // The stored bytes are checked against the reference before any is served.
  std::filesystem::resize_file(image::sidecar_dir(path()) / big.path, 1000);
  EXPECT_NE(message(read(request(user_record, 0, big))), "ok");
}

}  // namespace
}  // namespace dovek_session_store::read::attachment
