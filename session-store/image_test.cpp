/*
 * Exercises reading, storing and removing attachments kept in a directory beside a session
 * transcript, under names made of a SHA-256 and an extension. The reading tests plant a sidecar by
 * hand, spoil the file or the reference to it, and compare the resulting error. The storing tests
 * start without a sidecar directory and check what the snapshot calls create, reuse or refuse.
 * Fixtures are built anew for each test or table row that needs one, so little is shared beyond
 * the byte constants and their digests. Error texts are mostly compared in full, so rewording one
 * breaks its row.
 */
#include "session-store/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <limits>

#include "formats/digest.h"

#include "log/log.h"
#include "session-store/attachment.h"
#include "testing/images.h"
#include "testing/temp_home.h"
#include "text/ascii.h"

namespace dovek_session_store::image {
namespace {

namespace fs = std::filesystem;
using dovek_fs::io::ErrorKind;
using format::CollectionItem;
using format::PersistedImage;

// The tail after the 8 signature bytes is plain text, so the tests that accept this value also
// show that no image decoding takes place. The digests here are literals tied to their bytes: edit
// a text and its digest must change too.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "velmora test image";
const std::string kPngSha = "693503a5a607b502da2c99334347268380243d89bb2bc0b1d3e37a61bb2e82c0";
const std::string kPdf = "%PDF-1.7\n%%EOF\n";
const std::string kPdfSha = "1e7313ace78f0fb481a486939b4885902663102818090805515553d84e0bbfd3";
const std::string kText = "hello, sidecar\n";
const std::string kTextSha = "c1e26c2edbcc8daa3fa443d81ea37845b3452c9e81c4fea16cc09d9733195c46";
// The byte 0xFF can occur nowhere in valid UTF-8, so this text fails the encoding check.
const std::string kNotUtf8 = "note \xff\n";
const std::string kNotUtf8Sha = "fd4e7b233d91fc23e8cf223e43c8b305189cbd5031f395d95dfa21ed64972c5a";
// Comes with its matching digest, so the missing PDF signature is the only thing left to refuse.
const std::string kNotPdf = "plain text, no pdf\n";
const std::string kNotPdfSha = "feaeec0d564d4b087cae6f3858d6ccec4404ae780dee4a466170aa5c99f29b7c";

// Truncation keeps a shorter rewrite from leaving old bytes at the end. The parent directory must
// already exist.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A transcript with one valid PNG sidecar beside it; each case spoils one thing.
struct Sidecar {
  // Declared first because the initializer of transcript calls tmp.path(), and members are
  // initialized in declaration order.
  dovek_testing::TempDir tmp;
  fs::path transcript = tmp.path() / "sessions" / "s.jsonl";
  PersistedImage image;
  // Passed to read_image as the caller's limit; rows lower or raise it to choose which limit
  // applies.
  uint64_t limit = attachment::kImageSizeLimit;

  Sidecar() {
    // Also creates the parent "sessions", without which the transcript could not be written next.
    fs::create_directories(dir());
    write_file(transcript, "");
    store("image/png", "png", kPng, kPngSha);
  }

  fs::path dir() const { return tmp.path() / "sessions" / "s.images"; }
  // Follows image.path, so changing the reference changes the file meant here as well.
  fs::path file() const { return dir() / image.path; }

  // Takes the digest as given and does not compute it, which lets a row pair bytes with a digest
  // that is not theirs. Files from earlier calls stay in the directory under their own names.
  void store(std::string mime, std::string_view ext, std::string_view bytes, const std::string& sha) {
    image = PersistedImage{.mime = std::move(mime),
                           .path = sha + "." + std::string(ext),
                           .byte_size = bytes.size(),
                           .sha256 = sha,
                           .detail = std::nullopt,
                           .name = std::nullopt};
    // Must come after image is assigned, since file() is built from image.path.
    write_file(file(), bytes);
  }

  // Moves the file to `new_sha`'s name and points the reference there.
  void rename_to(const std::string& new_sha) {
    // Taken before the reference changes; afterwards file() would already give the new name.
    fs::path old = file();
    image.sha256 = new_sha;
    // extension() includes the dot, so ".png" is cut to "png" before the dot is added again.
    image.path = new_sha + "." + image.path.extension().string().substr(1);
    fs::rename(old, file());
  }
};

TEST(ImageTest, SidecarDirReplacesTheExtension) {
  EXPECT_EQ(sidecar_dir("sessions/2024-STAMP-ID.jsonl"), fs::path("sessions/2024-STAMP-ID.images"));
  // With no extension to replace, ".images" is simply appended.
  EXPECT_EQ(sidecar_dir("sessions/plain"), fs::path("sessions/plain.images"));
}

TEST(ImageTest, ReadsAVerifiedImageAndChangesNothing) {
  Sidecar s;
  auto bytes = read_image(s.transcript, s.image, s.limit);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, kPng);
  // Comparing the full listing shows that reading left no extra file behind and removed none.
  std::vector<fs::path> entries(fs::directory_iterator(s.dir()), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{s.file()});
}

TEST(ImageTest, ReadsDocumentsThatPassTheDocumentCheck) {
  Sidecar s;
  s.store("application/pdf", "pdf", kPdf, kPdfSha);
  // An expected equals a plain value only when it holds one, so a failed read fails this
  // comparison too.
  EXPECT_EQ(read_image(s.transcript, s.image, s.limit), kPdf);
  s.store("text/markdown", "md", kText, kTextSha);
  EXPECT_EQ(read_image(s.transcript, s.image, s.limit), kText);
}

// One way to break a valid Sidecar and the error that must follow. InvalidData is the default
// kind; the two rows about something missing override it with NotFound.
struct FailureCase {
  const char* name;
  std::function<void(Sidecar&)> spoil;
  std::string message;
  ErrorKind kind = ErrorKind::InvalidData;
};

TEST(ImageTest, RefusesEverySpoiledReference) {
  // Has the shape of a digest, 64 hex digits, but belongs to none of the bytes used here.
  const std::string other_sha(64, 'a');
  const std::string not_found = "No such file or directory (os error 2)";
  // Some rows break more than one thing and so fix the order of the checks. The "jpeg extension"
  // row has a digest that does not belong to its three bytes, yet the file name is what gets
  // reported. The lambdas with [&] borrow other_sha, which outlives the loop.
  const std::vector<FailureCase> cases = {
      {"misspelt type", [](Sidecar& s) { s.image.mime = "image/jpg"; }, "unsupported persisted attachment MIME type"},
      {"type with a parameter", [](Sidecar& s) { s.image.mime = "text/plain; charset=utf-8"; },
       "unsupported persisted attachment MIME type"},
      {"two components", [](Sidecar& s) { s.image.path = "sub" / s.image.path; },
       "image pointer path must be one relative component"},
      {"escaping path", [](Sidecar& s) { s.image.path = "../x"; }, "image pointer path must be one relative component"},
      {"absolute path", [](Sidecar& s) { s.image.path = "/" / s.image.path; },
       "image pointer path must be one relative component"},
      {"over the caller's limit, checked before the directory",
       [](Sidecar& s) {
         // One byte below the recorded size is enough to be refused. With the directory removed as
         // well, a NotFound error would mean that the limit was checked too late.
         s.limit = s.image.byte_size - 1;
         fs::remove_all(s.dir());
       },
       "image sidecar exceeds provider size limit"},
      {"over the type's limit",
       [](Sidecar& s) {
         // Lifts the caller's limit out of the way, so the refusal must come from the limit of the
         // type itself. Only the recorded size grows; the file keeps its real length.
         s.limit = std::numeric_limits<uint64_t>::max();
         s.image.byte_size = attachment::kImageSizeLimit + 1;
       },
       "image sidecar exceeds provider size limit"},
      {"wrong name", [&](Sidecar& s) { s.image.path = other_sha + ".png"; },
       "image sidecar filename does not match metadata"},
      {"jpeg extension", [](Sidecar& s) { s.store("image/jpeg", "jpeg", "\xFF\xD8\xFF", kPngSha); },
       "image sidecar filename does not match metadata"},
      {"digest not hex", [](Sidecar& s) { s.rename_to(std::string(64, 'g')); },
       "image sidecar digest is not valid sha256"},
      {"missing sidecar directory", [](Sidecar& s) { fs::remove_all(s.dir()); }, not_found, ErrorKind::NotFound},
      {"symlinked sidecar directory",
       [](Sidecar& s) {
         // The content stays reachable through the link, so the refusal rests on the directory
         // being a link and not on anything missing.
         fs::rename(s.dir(), s.tmp.path() / "real");
         fs::create_directory_symlink(s.tmp.path() / "real", s.dir());
       },
       "image sidecar root is not a regular directory"},
      {"missing file", [](Sidecar& s) { fs::remove(s.file()); }, not_found, ErrorKind::NotFound},
      {"symlink to an identical file",
       [](Sidecar& s) {
         // The link leads to bytes with the right size and digest, so only the kind of the entry
         // can be at fault.
         fs::rename(s.file(), s.tmp.path() / "copy.png");
         fs::create_symlink(s.tmp.path() / "copy.png", s.file());
       },
       "image pointer does not name a regular file"},
      {"directory in place of the file",
       [](Sidecar& s) {
         // The name has to be free before a directory can take it.
         fs::remove(s.file());
         fs::create_directory(s.file());
       },
       "image pointer does not name a regular file"},
      {"truncated file", [](Sidecar& s) { fs::resize_file(s.file(), s.image.byte_size - 1); },
       "image sidecar file metadata does not match pointer"},
      {"extended file", [](Sidecar& s) { write_file(s.file(), kPng + "x"); },
       "image sidecar file metadata does not match pointer"},
      {"bytes edited in place", [](Sidecar& s) { write_file(s.file(), kPng.substr(0, kPng.size() - 1) + "X"); },
       "image sidecar digest mismatch"},
      {"digest of other bytes", [&](Sidecar& s) { s.rename_to(other_sha); }, "image sidecar digest mismatch"},
      {"digest in upper case", [](Sidecar& s) { s.rename_to(dovek_text::to_ascii_upper(kPngSha)); },
       "image sidecar digest mismatch"},
      {"png stored as gif", [](Sidecar& s) { s.store("image/gif", "gif", kPng, kPngSha); },
       "attachment sidecar MIME does not match its bytes"},
      {"pdf without its signature", [](Sidecar& s) { s.store("application/pdf", "pdf", kNotPdf, kNotPdfSha); },
       "attachment sidecar MIME does not match its bytes"},
      {"text that is not utf-8", [](Sidecar& s) { s.store("text/plain", "txt", kNotUtf8, kNotUtf8Sha); },
       "attachment sidecar MIME does not match its bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per row keeps one row's damage from reaching the next.
    Sidecar s;
    c.spoil(s);
    auto bytes = read_image(s.transcript, s.image, s.limit);
    // Must be an ASSERT: calling error() on a result that holds a value is undefined. It ends the
    // whole test at the first such row, which the trace names.
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), c.message);
    EXPECT_EQ(bytes.error().kind(), c.kind);
  }
}

TEST(ImageTest, CollectionItemsMustBeImages) {
  Sidecar s;
  // A PDF is readable through read_image but has no place in a collection. The other two show that
  // the type must match exactly, letter case included.
  for (const char* mime : {"application/pdf", "IMAGE/PNG", "image/jpg"}) {
    SCOPED_TRACE(mime);
    CollectionItem item{"caption", s.image};
    item.image.mime = mime;
    uint64_t budget = 1000;
    auto bytes = read_collection_item(s.transcript, item, budget);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), "Invalid image collection");
    EXPECT_EQ(bytes.error().kind(), ErrorKind::Other);
    // A refused item costs nothing.
    EXPECT_EQ(budget, 1000u);
  }
}

TEST(ImageTest, CollectionItemsSpendTheBudget) {
  Sidecar s;
  CollectionItem item{"first", s.image};
  // Room for exactly two reads: kPng has 8 + 18 = 26 bytes, so the budget goes 52, 26, 0.
  uint64_t budget = 2 * kPng.size();
  EXPECT_EQ(read_collection_item(s.transcript, item, budget), kPng);
  EXPECT_EQ(budget, kPng.size());
  EXPECT_EQ(read_collection_item(s.transcript, item, budget), kPng);
  EXPECT_EQ(budget, 0u);

  // 26 bytes no longer fit into 0. The budget is unsigned, so subtracting before checking would
  // wrap round to a huge value; the last expectation guards against that.
  auto over = read_collection_item(s.transcript, item, budget);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "image sidecar exceeds provider size limit");
  EXPECT_EQ(budget, 0u);
}

TEST(ImageTest, CollectionItemReadErrorsPassThrough) {
  Sidecar s;
  fs::remove(s.file());
  uint64_t budget = 1000;
  auto bytes = read_collection_item(s.transcript, CollectionItem{"", s.image}, budget);
  ASSERT_FALSE(bytes.has_value());
  // The error of the underlying read arrives with its own kind, not as the "Invalid image
  // collection" refusal, and the budget stays whole.
  EXPECT_EQ(bytes.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(budget, 1000u);
}

// Uses lstat, so a link is reported as itself and not as its target; 0 stands for a failed call.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The mask also covers the set-id and sticky bits, so an equality check on the result requires
// those to be clear too.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

// Unlike Sidecar, creates neither the "sessions" directory nor the transcript, so whatever turns
// up there was made by the code under test.
struct Store {
  dovek_testing::TempDir tmp;
  fs::path transcript = tmp.path() / "sessions" / "2024-01-01T00-00-00Z-id.jsonl";
  fs::path dir() const { return tmp.path() / "sessions" / "2024-01-01T00-00-00Z-id.images"; }
};

TEST(SnapshotTest, StoresOnceByDigestOwnerOnlyAndReadsBack) {
  Store s;
  const std::string png = dovek_testing::png_image(4, 4);
  auto first = snapshot_image(s.transcript, png, "image/png", format::ImageDetail::High);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Computed separately from the bytes, so the name and digest in the result are checked against
  // an independent value.
  const std::string sha = dovek_formats::sha256_hex(png);
  EXPECT_EQ(*first, (PersistedImage{.mime = "image/png",
                                    .path = sha + ".png",
                                    .byte_size = png.size(),
                                    .sha256 = sha,
                                    .detail = format::ImageDetail::High,
                                    .name = std::nullopt}));
  const fs::path file = s.dir() / (sha + ".png");
  // Owner only: 0700 for the directory and 0600 for the file.
  EXPECT_EQ(mode_of(s.dir()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
  // Inode and write time together show whether the second snapshot touched the file: replacing it
  // by rename would change the inode, rewriting it in place the time.
  const auto inode = inode_of(file);
  const auto written_at = fs::last_write_time(file);

  auto second = snapshot_image(s.transcript, png, "image/png", format::ImageDetail::High);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fs::last_write_time(file), written_at);
  EXPECT_EQ(inode_of(file), inode);
  // A single entry means no duplicate and no leftover temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir()), fs::directory_iterator{}), 1);

  EXPECT_EQ(read_image(s.transcript, *first, attachment::kImageSizeLimit), png);
}

TEST(SnapshotTest, DocumentsKeepTheirNameAndNoDetail) {
  Store s;
  auto doc = snapshot_document(s.transcript, kText, "text/markdown", "");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->path, fs::path(kTextSha + ".md"));
  // An empty name is kept as a present, empty string and is not turned into nullopt.
  EXPECT_EQ(doc->name, std::optional<std::string>(""));
  EXPECT_EQ(doc->detail, std::nullopt);
  EXPECT_EQ(read_image(s.transcript, *doc, attachment::kTextSizeLimit), kText);

  auto pdf = snapshot_document(s.transcript, kPdf, "application/pdf", "report.pdf");
  ASSERT_TRUE(pdf.has_value()) << pdf.error().message();
  EXPECT_EQ(pdf->name, std::optional<std::string>("report.pdf"));
  EXPECT_EQ(pdf->path, fs::path(kPdfSha + ".pdf"));
}

TEST(SnapshotTest, RefusalsWriteNothing) {
  const std::string jpeg = dovek_testing::jpeg_image(2, 2);
  struct Case {
    const char* name;
    std::function<std::expected<PersistedImage, dovek_fs::io::IoError>(const fs::path&)> call;
    std::string message;
  };
  // The last two rows call store_sidecar directly to reach its own checks, whose messages differ
  // from those of the snapshot functions for the same kind of input. The "%PDF" row shows that
  // these four bytes alone do not make a PDF, while kPdf is accepted.
  const std::vector<Case> cases = {
      {"jpeg declared as image/jpg", [&](const fs::path& t) { return snapshot_image(t, jpeg, "image/jpg", {}); },
       "image bytes do not match declared MIME type"},
      {"png declared as jpeg", [&](const fs::path& t) { return snapshot_image(t, kPng, "image/jpeg", {}); },
       "image bytes do not match declared MIME type"},
      {"type with a charset",
       [](const fs::path& t) { return snapshot_document(t, kText, "text/plain; charset=utf-8", "a.txt"); },
       "is not a type the model can read; send an image, a PDF or a text file"},
      {"text that is not utf-8", [](const fs::path& t) { return snapshot_document(t, kNotUtf8, "text/plain", "a"); },
       "is not UTF-8 text"},
      {"text over 2 MB",
       [](const fs::path& t) {
         // One byte over the limit; TextAtTheLimitIsStored covers the limit itself.
         return snapshot_document(t, std::string(attachment::kTextSizeLimit + 1, 'x'), "text/plain", "a");
       },
       "is larger than the 2 MB of text the model accepts"},
      {"pdf without signature", [](const fs::path& t) { return snapshot_document(t, "%PDF", "application/pdf", "a"); },
       "is not a valid PDF"},
      {"unsupported type", [](const fs::path& t) { return store_sidecar(t, kText, "text/x-c"); },
       "unsupported persisted attachment MIME type"},
      {"over the type's limit",
       [](const fs::path& t) { return store_sidecar(t, std::string(attachment::kTextSizeLimit + 1, 'x'), "text/csv"); },
       "image exceeds persisted image size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    auto got = c.call(s.transcript);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
    // The checks must run before the sidecar directory is created, or a refusal would leave an
    // empty one behind.
    EXPECT_FALSE(fs::exists(s.dir()));
  }
}

TEST(SnapshotTest, TextAtTheLimitIsStored) {
  Store s;
  // Exactly kTextSizeLimit bytes pass and one more is refused, so the limit is inclusive.
  auto doc = snapshot_document(s.transcript, std::string(attachment::kTextSizeLimit, 'x'), "text/plain", "big.txt");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->byte_size, attachment::kTextSizeLimit);
}

TEST(SnapshotTest, AnExistingSidecarMustBeTheSameFile) {
  const std::string sha = kPngSha;
  struct Case {
    const char* name;
    // Receives the path the snapshot will want to use and the temporary root, where a link's
    // target can lie outside the sidecar directory.
    std::function<void(const fs::path& file, const fs::path& tmp)> plant;
    std::string message;
  };
  // The first row keeps the length at 26 bytes and changes only the last one, so it passes the
  // size comparison and fails on the digest. The other rows are refused before that.
  const std::vector<Case> cases = {
      {"same size, other bytes",
       [](const fs::path& f, const fs::path&) { write_file(f, kPng.substr(0, kPng.size() - 1) + "X"); },
       "existing image sidecar digest mismatch"},
      {"other size", [](const fs::path& f, const fs::path&) { write_file(f, kPng + "X"); },
       "existing image sidecar is not the expected file"},
      {"directory", [](const fs::path& f, const fs::path&) { fs::create_directory(f); },
       "existing image sidecar is not the expected file"},
      {"symbolic link to identical bytes",
       [](const fs::path& f, const fs::path& tmp) {
         write_file(tmp / "copy", kPng);
         fs::create_symlink(tmp / "copy", f);
       },
       "existing image sidecar is not the expected file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    fs::create_directories(s.dir());
    // The same name snapshot_image derives from kPng, so the planted entry stands exactly in its
    // way.
    const fs::path file = s.dir() / (sha + ".png");
    c.plant(file, s.tmp.path());
    // symlink_status does not follow links, so replacing the planted link with a regular file
    // would show up as a changed type.
    const auto before = fs::symlink_status(file).type();
    auto got = snapshot_image(s.transcript, kPng, "image/png", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(fs::symlink_status(file).type(), before);
  }
}

TEST(SnapshotTest, ASymlinkedSidecarDirectoryIsRefused) {
  Store s;
  // The link needs a real, empty target: anything written through it would then be seen by the
  // is_empty check below.
  fs::create_directories(s.tmp.path() / "elsewhere");
  fs::create_directories(s.transcript.parent_path());
  fs::create_directory_symlink(s.tmp.path() / "elsewhere", s.dir());
  auto got = snapshot_image(s.transcript, kPng, "image/png", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(fs::is_empty(s.tmp.path() / "elsewhere"));
}

TEST(CleanupTest, RemovesTheSidecarsAndIsQuietWhenThereAreNone) {
  // Set up before the first cleanup so that a warning from either cleanup would be recorded.
  dovek_log::Capture log;
  Store s;
  // Nothing exists yet, not even the "sessions" directory, and this must pass without a log event.
  cleanup_for_session(s.transcript);
  ASSERT_TRUE(snapshot_image(s.transcript, kPng, "image/png", {}).has_value());
  ASSERT_TRUE(fs::exists(s.dir()));
  cleanup_for_session(s.transcript);
  EXPECT_FALSE(fs::exists(s.dir()));
  // Cleanup removes the session's own directory but not its parent, which other sessions share.
  EXPECT_TRUE(fs::exists(s.transcript.parent_path()));
  EXPECT_TRUE(log.events().empty());
}

}  // namespace
}  // namespace dovek_session_store::image
