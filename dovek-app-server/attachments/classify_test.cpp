/*
 * Runs the classifier over a table of files and compares either the refusal sentence or the kind
 * of attachment produced. Many rows sit on a limit or break two rules at once, so the table also
 * fixes which check answers first. A separate test confirms that bytes, type and name come through
 * unchanged.
 */
#include "dovek-app-server/attachments/classify.h"

#include <gtest/gtest.h>

#include <string>

namespace dovek_app_server::attachments {

namespace {

using dovek_app_server::attachments::Attachment;
using dovek_app_server::attachments::classify;
using dovek_app_server::attachments::Document;
using dovek_app_server::attachments::Image;

// Only the eight signature bytes are real; the rest is filler up to `size`, which must be at least
// 8 or the signature itself is cut.
std::string png(size_t size) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b.resize(size, 'x');
  return b;
}

std::string gif() { return "GIF89a" + std::string(20, '\0'); }

// A null `refusal` means the file must be accepted, and only then is `image` looked at.
struct Row {
  const char* name;
  std::string bytes;
  const char* type;
  const char* model;
  const char* refusal;  // none: accepted
  bool image = false;
};

TEST(Classify, RefusalsAndAcceptances) {
  // The text rows show the order of checks: 2097151 letters and one bad byte make 2097152, which
  // is within the limit and fails as UTF-8, while one letter more fails on size first. The grok
  // row with a false gif shows the model being checked before the content.
  const Row rows[] = {
      {"png at the claude limit", png(5242880), "image/png", "claude-x", nullptr, true},
      {"png one byte over the claude limit", png(5242881), "image/png", "claude-x",
       "is larger than this model accepts for an image"},
      {"png over the claude limit for gpt", png(5242881), "image/png", "gpt-5", nullptr, true},
      {"png declared as jpeg", png(100), "image/jpeg", "claude-x", "is not a valid image"},
      {"gif for grok, not even a gif", "plain", "image/gif", "grok-4",
       "can't be read by grok-4; use JPEG or PNG, or choose another model"},
      {"gif for claude", gif(), "image/gif", "claude-x", nullptr, true},
      {"jpeg for grok goes on to the image checks", "not a jpeg", "image/jpeg", "grok-4", "is not a valid image"},
      {"four bytes of pdf", "%PDF", "application/pdf", "claude-x", "is not a valid PDF"},
      {"five bytes of pdf", "%PDF-", "application/pdf", "claude-x", nullptr},
      {"svg", "<svg/>", "image/svg+xml", "claude-x",
       "is not a type the model can read; send an image, a PDF or a text file"},
      {"binary", "\x01\x02", "application/octet-stream", "claude-x",
       "is not a type the model can read; send an image, a PDF or a text file"},
      {"upper-case type", "text", "TEXT/PLAIN", "claude-x",
       "is not a type the model can read; send an image, a PDF or a text file"},
      {"type with parameters", "text", "text/plain; charset=utf-8", "claude-x",
       "is not a type the model can read; send an image, a PDF or a text file"},
      {"text at the limit, not utf-8", std::string(2097151, 'a') + "\xff", "text/plain", "claude-x",
       "is not UTF-8 text"},
      {"text over the limit, not utf-8", std::string(2097152, 'a') + "\xff", "text/plain", "claude-x",
       "is larger than the 2 MB of text the model accepts"},
      {"markdown", "# notes", "text/markdown", "claude-x", nullptr},
  };
  for (const Row& row : rows) {
    auto got = classify(row.bytes, row.type, "f", row.model);
    if (row.refusal) {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), row.refusal) << row.name;
      continue;
    }
    ASSERT_TRUE(got) << row.name << ": " << got.error();
    // Tells the two variant alternatives apart; an accepted file that is no Image is a Document.
    EXPECT_EQ(std::holds_alternative<Image>(*got), row.image) << row.name;
  }
}

TEST(Classify, KeepsTheFileAsSent) {
  auto got = classify("a,b\n", "text/csv", "table.csv", "chat-model-fast");
  ASSERT_TRUE(got);
  const auto& doc = std::get<Document>(*got);
  EXPECT_EQ(doc.bytes, "a,b\n");
  EXPECT_EQ(doc.media_type, "text/csv");
  EXPECT_EQ(doc.name, "table.csv");
}

}  // namespace

}  // namespace dovek_app_server::attachments
