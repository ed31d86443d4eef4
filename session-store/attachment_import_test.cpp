/*
 * Drives ImportBatch through its whole life: metadata checks, limits, resumed and repeated chunks,
 * verification and expiry. Results are compared through their user-visible messages, so rewording
 * an error breaks the tests. Time is passed in as values derived from t0, which lets the expiry
 * test move ten minutes ahead without waiting. Batches that share one ImportBudget stand for the
 * batches of one process, while a fresh budget isolates a case.
 */
#include "session-store/attachment_import.h"

#include <gtest/gtest.h>

#include "formats/digest.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_session_store::attachment_import {
namespace {

using Kind = ImportError::Kind;
using namespace std::chrono_literals;

// Digest and size are derived from the content, so an import built from this passes verification
// when that same content is sent and fits the type.
ImportMetadata meta(std::string_view content, std::string type = "text/plain", std::string name = "notes.txt") {
  return ImportMetadata{std::move(name), std::move(type), dovek_formats::sha256_hex(content), content.size()};
}

std::string kind_of(const auto& r) { return r ? std::string("ok") : std::string(r.error().message()); }

class ImportTest : public ::testing::Test {
 protected:
  // The budget and the directory are declared before batch because its initializer uses them.
  // Destruction runs in reverse, so the batch goes before its directory.
  std::shared_ptr<ImportBudget> budget = std::make_shared<ImportBudget>();
  dovek_testing::TempDir tmp;
  ImportBatch batch{budget, tmp.path()};
  Clock::time_point t0 = Clock::now();
};

TEST_F(ImportTest, MetadataIsCheckedAtBegin) {
  // begin checks only the form of the digest, so any 64 lowercase hex digits will do.
  std::string digest(64, 'a');
  struct Case {
    ImportMetadata m;
    bool ok;
  } cases[] = {
      {{std::string(255, 'n'), "text/plain", digest, 1}, true},
      {{std::string(256, 'n'), "text/plain", digest, 1}, false},
      {{"   ", "text/plain", digest, 1}, false},
      {{"a\tb", "text/plain", digest, 1}, false},
      {{"a\u0085b", "text/plain", digest, 1}, false},
      {{"ok", "text/plain", std::string(64, 'A'), 1}, false},
      {{"ok", "text/plain", std::string(63, 'a'), 1}, false},
      {{"ok", "text/plain", digest, 0}, false},
      {{"ok", "image/png", digest, 26214400}, true},
      {{"ok", "image/png", digest, 26214401}, false},
      {{"ok", "application/pdf", digest, 26214401}, true},
      {{"ok", "application/zip", digest, 1}, false},
      {{"ok", "Text/Plain", digest, 1}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own batch and budget. In a shared one the accepted sizes 1, 26214400 and
    // 26214401 would add up to 52428802, over the batch limit of 52428800, and the last would fail
    // for the wrong reason.
    ImportBatch b(std::make_shared<ImportBudget>(), tmp.path());
    auto r = b.begin("id" + std::to_string(n++), c.m, t0);
    EXPECT_EQ(kind_of(r), c.ok ? "ok" : "The attachment metadata is invalid") << c.m.name.size() << " " << c.m.size;
  }
}

TEST_F(ImportTest, LimitsPerBatchAndPerProcess) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(batch.begin("b" + std::to_string(i), meta("x"), t0));
  EXPECT_EQ(kind_of(batch.begin("b10", meta("x"), t0)), "The attachment transfer limit has been reached");
  // Cancelling frees a place in the batch at once, so the id just refused is now accepted.
  batch.cancel("b0");
  EXPECT_TRUE(batch.begin("b10", meta("x"), t0));

  // 64 imports across batches of one process.
  std::vector<std::unique_ptr<ImportBatch>> others;
  // Six batches of nine make 54 imports, and the ten in batch bring the total to 64. Nine stays
  // below the limit of each batch, so the refusal that follows comes from the shared budget.
  for (int i = 0; i < 6; ++i) {
    others.push_back(std::make_unique<ImportBatch>(budget, tmp.path()));
    for (int k = 0; k < 9; ++k) ASSERT_TRUE(others.back()->begin(std::to_string(k), meta("x"), t0));
  }
  EXPECT_EQ(budget->imports.load(), 64u);
  ImportBatch last(budget, tmp.path());
  EXPECT_EQ(kind_of(last.begin("z", meta("x"), t0)), "The attachment transfer limit has been reached");
  others.pop_back();
  EXPECT_TRUE(last.begin("z", meta("x"), t0)) << "a dropped batch gives its reservations back";

  // 50 MiB declared per batch.
  ImportBatch sizes(std::make_shared<ImportBudget>(), tmp.path());
  std::string digest(64, 'a');
  // One byte below the batch limit. Two more bytes would make 52428801 and are refused; the
  // refused import leaves nothing behind, so a single byte still fits exactly.
  ASSERT_TRUE(sizes.begin("a", {"a.pdf", "application/pdf", digest, 52428800 - 1}, t0));
  EXPECT_EQ(kind_of(sizes.begin("b", {"b.txt", "text/plain", digest, 2}, t0)),
            "The attachment transfer limit has been reached");
  EXPECT_TRUE(sizes.begin("c", {"c.txt", "text/plain", digest, 1}, t0));
}

TEST_F(ImportTest, ChunksResumeAndRetriesMustMatch) {
  // 300004 bytes take two chunks: a full one of 262144 and a rest of 37860.
  std::string content = std::string(300000, 'a') + "tail";
  auto m = meta(content);
  ASSERT_EQ(batch.begin("id", m, t0).value(), 0u);
  EXPECT_EQ(batch.write("id", 0, content.substr(0, kMaxChunkBytes), t0).value(), kMaxChunkBytes);
  EXPECT_EQ(batch.begin("id", m, t0).value(), kMaxChunkBytes) << "a repeated begin resumes";
  auto changed = m;
  changed.size += 1;
  EXPECT_EQ(kind_of(batch.begin("id", changed, t0)), "The attachment retry does not match the original transfer");

  // Offsets one past and one before the prefix's end show that neither a gap nor an overlap with
  // new bytes is accepted. The last two cases lie inside the prefix and are compared with what is
  // stored. None of the cases moves the prefix, so the write after the loop still continues at
  // kMaxChunkBytes.
  struct Case {
    uint64_t offset;
    std::string chunk;
    std::string result;
  } cases[] = {
      {kMaxChunkBytes, std::string(kMaxChunkBytes + 1, 'a'), "The attachment chunk has an invalid offset or size"},
      {kMaxChunkBytes, "", "The attachment chunk has an invalid offset or size"},
      {kMaxChunkBytes + 1, "a", "The attachment chunk has an invalid offset or size"},
      {kMaxChunkBytes - 1, "aa", "The attachment chunk has an invalid offset or size"},
      {content.size() - 1, "li", "The attachment chunk has an invalid offset or size"},
      {UINT64_MAX, "a", "The attachment chunk has an invalid offset or size"},
      {0, std::string(10, 'a'), "ok"},
      {0, std::string(10, 'b'), "The attachment retry does not match the original transfer"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(batch.write("id", c.offset, c.chunk, t0)), c.result) << c.offset;

  EXPECT_EQ(kind_of(batch.finish("id", t0)), "The attachment is not ready");
  EXPECT_EQ(batch.write("id", kMaxChunkBytes, content.substr(kMaxChunkBytes), t0).value(), content.size());
  auto done = batch.finish("id", t0).value();
  EXPECT_EQ(done, m);
  // The second finish takes the early return for finished imports and gives the same metadata.
  EXPECT_EQ(batch.finish("id", t0).value(), m);
  EXPECT_EQ(ImportBatch::read_back(*batch.pending_import("id", t0).value()).value(), content);
  EXPECT_EQ(kind_of(batch.write("id", content.size() - 4, "tail", t0)), "ok") << "a repeated chunk is still compared";
  // The file is complete, so a byte beyond the declared size is out of range.
  EXPECT_EQ(kind_of(batch.write("id", content.size(), "x", t0)), "The attachment chunk has an invalid offset or size");
}

TEST_F(ImportTest, VerificationFailuresEndTheImport) {
  std::string png = dovek_testing::png_image(3, 3);
  std::string jpeg = dovek_testing::jpeg_image(3, 3);
  // The mislabelled JPEG and the text without "%PDF-" carry matching digests, so only the content
  // check can reject them. "other" and "right" are both five bytes long, so the length check
  // passes and the digest decides.
  struct Case {
    ImportMetadata m;
    std::string content;
    std::string result;
  } cases[] = {
      {meta(png, "image/png", "a.png"), png, "ok"},
      {meta(jpeg, "image/png", "a.png"), jpeg, "The attachment content does not match its supported type"},
      {meta("%PDF-1.7", "application/pdf", "a.pdf"), "%PDF-1.7", "ok"},
      {meta("PDF-1.7", "application/pdf", "a.pdf"), "PDF-1.7",
       "The attachment content does not match its supported type"},
      {meta("\xff\xfe", "text/plain"), "\xff\xfe", "The attachment content does not match its supported type"},
      {meta("other"), "right", "The attachment checksum does not match"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "i" + std::to_string(n++);
    ASSERT_TRUE(batch.begin(id, c.m, t0));
    ASSERT_TRUE(batch.write(id, 0, c.content, t0));
    EXPECT_EQ(kind_of(batch.finish(id, t0)), c.result) << c.m.media_type;
    // A failed import has been erased, so a second finish finds no entry and reports it as
    // unavailable.
    if (c.result != "ok") {
      EXPECT_EQ(kind_of(batch.finish(id, t0)),
                "The attachment transfer expired or is unavailable; attach the file again");
    }
  }
}

TEST_F(ImportTest, IdleImportsExpire) {
  ASSERT_TRUE(batch.begin("old", meta("abc"), t0));
  ASSERT_TRUE(batch.begin("kept", meta("abc"), t0 + 1s));
  // "old" has been idle for exactly 600 s, which is enough to expire; "kept" has been idle for 599
  // s and stays.
  batch.expire(t0 + 600s);
  EXPECT_EQ(kind_of(batch.write("old", 0, "abc", t0 + 600s)),
            "The attachment transfer expired or is unavailable; attach the file again");
  EXPECT_TRUE(batch.write("kept", 0, "abc", t0 + 600s));
  // What remains reserved is the import "kept" with its three declared bytes; the expired one has
  // given back its share.
  EXPECT_EQ(budget->imports.load(), 1u);
  EXPECT_EQ(budget->bytes.load(), 3u);
}

}  // namespace
}  // namespace dovek_session_store::attachment_import
