/*
 * Drives copy_bounded with in-memory sources, and unpack with tar.gz files built in temporary
 * directories. The fixture publishes a fake toolchain and parses its manifest, and the unpack
 * tests alter copies of that toolchain's tar entries and check the resulting error label or the
 * unpacked files. Refusals of what an archive lists carry a label of their own, while damage to
 * the gzip or tar stream surfaces as Error::Io.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "dovek-toolchain/fixture_testing.h"
#include "dovek-toolchain/install.h"
#include "dovek-toolchain/manifest.h"
#include "testing/temp_home.h"

namespace dovek_toolchain::install {
namespace {

namespace fsys = std::filesystem;
using namespace testing_fixture;

// One PAX extended-header record, its length counting itself.
std::string pax(const std::string& key, const std::string& value) {
  // The length counts its own digits, so it is searched for upward from the shortest possibility.
  // For pax("comment", "x") the body is 11 bytes: 12 fails because 2 + 11 is 13, then 13 fits and
  // gives "13 comment=x\n". Stepping by one cannot pass the answer, since a step adds at most one
  // digit.
  const std::string body = " " + key + "=" + value + "\n";
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

// copy_bounded asks for up to one byte more than expected, which is how it notices a source that
// is too long. For "abcd" with 3 expected it reads 4 bytes and fails before writing them, so the
// file stays empty. For "ab" the two bytes are written first, and the shortfall shows only when
// the next read returns 0.
TEST(CopyBoundedTest, ExactCountOnly) {
  dovek_testing::TempDir dir;
  struct Case {
    std::string source;
    uint64_t expected;
    std::string label;  // empty: success
    std::string written;
  };
  Case cases[] = {
      {"", 0, "", ""},
      {"x", 0, "expanded file size", ""},
      {"abc", 3, "", "abc"},
      {"abcd", 3, "expanded file size", ""},
      {"ab", 3, "truncated file", "ab"},
  };
  for (const auto& c : cases) {
    fsys::path out = dir.path() / "out";
    // All cases reuse the same file, so O_TRUNC has to clear what the previous case wrote.
    auto fd = dovek_fs::file::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    size_t at = 0;
    ByteSource src = [&](char* buf, size_t n) -> std::expected<size_t, dovek_fs::io::IoError> {
      // Once everything is handed out this gives 0, which copy_bounded takes as the end of the
      // source.
      size_t k = std::min(n, c.source.size() - at);
      std::copy_n(c.source.data() + at, k, buf);
      at += k;
      return k;
    };
    auto r = copy_bounded(src, fd->get(), c.expected, CancelToken());
    EXPECT_EQ(r ? std::string() : std::string(r.error().label()), c.label) << c.source;
    EXPECT_EQ(read_file(out), c.written) << c.source;
  }
}

// A published toolchain and its manifest, parsed.
class UnpackTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can dereference m without
  // checking it.
  void SetUp() override { ASSERT_TRUE(m); }
  FakeToolchain tc;
  // Members are initialized in declaration order: p needs tc, and m needs p, so the three must
  // stay in this sequence.
  Published p = publish(tc);
  decltype(manifest::Manifest::parse(p.manifest, p.revision)) m = manifest::Manifest::parse(p.manifest, p.revision);
};

TEST_F(UnpackTest, AcceptsOnlyListedRegularFiles) {
  auto base = entries_of(tc);
  // Edits a copy, so each case differs from the valid archive only by its own change.
  auto with = [&](std::function<void(std::vector<TarEntry>&)> f) {
    auto e = base;
    f(e);
    return e;
  };
  struct Case {
    std::vector<TarEntry> entries;
    std::string label;
  };
  Case cases[] = {
      {with([](auto& e) {
         e.insert(e.begin(), TarEntry{"node", "", '5'});
       }),
       "archive must contain regular files only"},
      {with([](auto& e) {
         e.push_back({"node/link", "node/bin/node", '2'});
       }),
       "archive must contain regular files only"},
      {with([](auto& e) { e[0].path = "./" + e[0].path; }), "duplicate or unsafe archive path"},
      {with([](auto& e) { e[0].path = "/" + e[0].path; }), "duplicate or unsafe archive path"},
      {with([](auto& e) { e[0].path = "node/a b"; }), "duplicate or unsafe archive path"},
      {with([](auto& e) { e.push_back(e[0]); }), "duplicate or unsafe archive path"},
      {with([](auto& e) {
         e.push_back({"node/unlisted", "x"});
       }),
       "unexpected archive file"},
      {with([](auto& e) { e.pop_back(); }), "missing archive file"},
      {with([](auto& e) { e[0].header_size = e[0].content.size() + 1; }), "archive file size"},
      {with([](auto& e) {
         // Only 'x', 'L' and 'K' headers are folded into the next entry. A global header comes out
         // as an entry of type 'g' and is refused for its type before its path is looked at.
         e.insert(e.begin(), TarEntry{"pax_global_header", pax("comment", "x"), 'g'});
       }),
       "archive must contain regular files only"},
      {with([](auto& e) { e[0].type = '7'; }), "archive must contain regular files only"},
      {with([](auto& e) {
         e.push_back({"node/hard", "node/bin/node", '1'});
       }),
       "archive must contain regular files only"},
      {with([](auto& e) {
         e.push_back({"node/fifo", "", '6'});
       }),
       "archive must contain regular files only"},
      {with([](auto& e) {
         // The PAX size takes precedence over the one in the following header. With 5 bytes of
         // content the record says 6, which no longer matches the manifest, and unpack stops
         // before creating the file.
         e.insert(e.begin(), TarEntry{"x", pax("size", std::to_string(e[0].content.size() + 1)), 'x'});
       }),
       "archive file size"},
      // A NUL inside a long name or a PAX path is part of the path, not its end.
      {with([](auto& e) {
         // Only the closing NULs are stripped, so "p\0x\0" becomes "p\0x". Cutting at the first
         // NUL would leave the listed name "p", and the archive would be accepted.
         e.insert(e.begin(),
                  TarEntry{"././@LongLink", e[0].path + std::string(1, '\0') + "x" + std::string(1, '\0'), 'L'});
       }),
       "duplicate or unsafe archive path"},
      {with([](auto& e) {
         e.insert(e.begin(), TarEntry{"x", pax("path", e[0].path + std::string(1, '\0') + "x"), 'x'});
       }),
       "duplicate or unsafe archive path"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs an empty destination: unpack creates files with O_EXCL, so leftovers from an
    // earlier case would turn the expected label into an I/O error.
    dovek_testing::TempDir dir;
    fsys::path archive = dir.path() / "a.tar.gz";
    write_file(archive, tar_gz(c.entries));
    fsys::create_directory(dir.path() / "content");
    auto r = unpack(archive, dir.path() / "content", *m, CancelToken());
    ASSERT_FALSE(r) << c.label << " " << n;
    EXPECT_EQ(r.error().label(), c.label) << n++ << " " << r.error().debug();
  }
  dovek_testing::TempDir dir;
  fsys::path archive = dir.path() / "a.tar.gz";
  fsys::create_directory(dir.path() / "content");
  const std::string whole = tar_gz(base);
  // Not gzip, a tar stream without gzip, a gzip stream cut short, a header with a wrong checksum.
  std::string damaged = dovek_testing::tar(base);
  // Changes a byte of the first header after its checksum was computed. The gzip layer around it
  // is still valid, so the tar checksum is what fails.
  damaged[0] ^= 1;
  // These can share one destination because only the shortened archive can get as far as creating
  // files; the other three fail at the first header or earlier.
  for (const std::string& bytes : {std::string("not gzip at all"), dovek_testing::tar(base),
                                   whole.substr(0, whole.size() / 2), dovek_testing::gzip(damaged)}) {
    write_file(archive, bytes);
    auto r = unpack(archive, dir.path() / "content", *m, CancelToken());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Io>()) << r.error().debug();
  }
  // The token is polled before the first entry is read, so even an intact archive ends as
  // Cancelled.
  CancelToken cancelled;
  cancelled.cancel();
  write_file(archive, p.archive);
  EXPECT_TRUE(unpack(archive, dir.path() / "content", *m, cancelled).error().is<Error::Cancelled>());
}

// A PAX path or a GNU long name names the entry that follows; what comes after the end-of-archive
// block is not read.
TEST_F(UnpackTest, PathExtensionsNameTheFollowingEntry) {
  auto entries = entries_of(tc);
  ASSERT_GE(entries.size(), 2u);
  // Copied before the edits below, which rename both entries and shift their positions.
  const std::string first = entries[0].path, second = entries[1].path;
  entries[0].path = "renamed-by-pax";
  entries.insert(entries.begin(), TarEntry{"PaxHeaders/0", pax("path", first), 'x'});
  // The PAX header now sits at index 0, so the original second entry has moved from 1 to 2. The
  // long-name header is then inserted at that same index, directly before the entry it names.
  entries[2].path = "././@LongLink-stand-in";
  entries.insert(entries.begin() + 2, TarEntry{"././@LongLink", second + std::string(1, '\0'), 'L'});
  dovek_testing::TempDir dir;
  fsys::path archive = dir.path() / "a.tar.gz";
  // The extra text is inside the gzip stream and shorter than a tar block, so reading on past the
  // end block would fail as a truncated archive.
  write_file(archive, dovek_testing::gzip(dovek_testing::tar(entries) + "trailing bytes that are never read"));
  fsys::create_directory(dir.path() / "content");
  auto r = unpack(archive, dir.path() / "content", *m, CancelToken());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(fsys::exists(dir.path() / "content" / first));
  EXPECT_TRUE(fsys::exists(dir.path() / "content" / second));
}

}  // namespace
}  // namespace dovek_toolchain::install
