#include "session-store/attachment.h"

#include <gtest/gtest.h>

#include <string>

namespace dovek_session_store::attachment {
namespace {

TEST(AttachmentTest, DocumentExtensions) {
  EXPECT_EQ(document_extension("application/pdf"), "pdf");
  EXPECT_EQ(document_extension("text/markdown"), "md");
  EXPECT_EQ(document_extension("application/xml"), "xml");
  EXPECT_EQ(document_extension("image/png"), std::nullopt);
  EXPECT_EQ(document_extension("text/plain; charset=utf-8"), std::nullopt);
  EXPECT_EQ(document_extension("Application/PDF"), std::nullopt);
}

TEST(AttachmentTest, DocumentProblems) {
  const std::string pdf_at_limit = "%PDF-" + std::string(kPdfSizeLimit - 5, 'x');
  const std::string text_at_limit(kTextSizeLimit, 'x');
  struct Case {
    const char* name;
    std::string mime;
    std::string bytes;
    std::optional<std::string_view> problem;
  };
  const std::vector<Case> cases = {
      {"pdf at the limit", "application/pdf", pdf_at_limit, std::nullopt},
      {"pdf over the limit", "application/pdf", pdf_at_limit + "x", "is larger than the 50 MiB PDF limit"},
      {"pdf too short", "application/pdf", "%PDF", "is not a valid PDF"},
      {"text at the limit", "text/plain", text_at_limit, std::nullopt},
      {"text over the limit", "text/plain", text_at_limit + "x", "is larger than the 2 MB of text the model accepts"},
      {"text not utf-8", "text/csv", "a,\xff", "is not UTF-8 text"},
      {"image type", "image/png", "", "is not a type the model can read; send an image, a PDF or a text file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(document_problem(c.mime, c.bytes), c.problem);
  }
}

}  // namespace
}  // namespace dovek_session_store::attachment
