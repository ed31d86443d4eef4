#include "dovek-app-server/live/shown.h"

#include <gtest/gtest.h>

namespace dovek_app_server::live {
namespace {

TEST(ShownMessageTest, ListsImagesThenDocumentsByNameWithoutTheirContents) {
  dovek_core::session::UserInput input;
  input.images.push_back({.bytes = std::string(5000, 'x'), .mime = "image/png", .detail = std::nullopt});
  input.images.push_back({.bytes = "ab", .mime = "image/jpeg", .detail = std::nullopt, .name = "b.jpg"});
  input.documents.push_back({.mime = "text/plain", .bytes = "notes", .name = "notes.txt"});
  auto shown = shown::message("Look at these", input);
  EXPECT_EQ(shown.text, "Look at these");
  struct Row {
    const char* name;
    const char* media_type;
    uint64_t size;
  };
  const Row rows[] = {{"image", "image/png", 5000}, {"b.jpg", "image/jpeg", 2}, {"notes.txt", "text/plain", 5}};
  ASSERT_EQ(shown.attachments.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(shown.attachments[i].name, rows[i].name) << i;
    EXPECT_EQ(shown.attachments[i].media_type, rows[i].media_type) << i;
    EXPECT_EQ(shown.attachments[i].size, rows[i].size) << i;
    EXPECT_FALSE(shown.attachments[i].source) << i;
  }
  EXPECT_TRUE(shown::message("plain", dovek_core::session::UserInput()).attachments.empty());
}

}  // namespace
}  // namespace dovek_app_server::live
