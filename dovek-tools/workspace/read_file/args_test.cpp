/*
 * Pins down how tool arguments are read from JSON, including the exact error texts, and how a
 * whole file is read at its size limit. The argument tests run tables of inputs through the record
 * codec; two neighbouring tools' one-field records are checked the same way. The file tests use
 * real descriptors, because closing them is part of what is tested.
 */
#include "dovek-tools/workspace/read_file/args.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "dovek-tools/workspace/apply_patch/args.h"
#include "dovek-tools/workspace/view_image/args.h"
#include "formats/record_testing.h"
#include "testing/temp_home.h"

namespace dovek_tools::read_file {
namespace {

using dovek_formats::record_testing::read_error;
using dovek_formats::record_testing::read_ok;

// Covers the accepted forms: an object in any field order, an array by position, and a mode given
// as a string or as {"bytes":null}. Unknown fields are skipped. A limit of 0 and a 5000-character
// path are read without complaint, since the schema's bounds are not applied here.
TEST(ReadFileArgs, Reads) {
  struct Case {
    std::string text;
    ReadFileArgs want;
  } cases[] = {
      {R"({"command":"a.txt"})", {"a.txt", 0, 2000, ReadMode::Lines}},
      {R"(["a.txt", 10])", {"a.txt", 10, 2000, ReadMode::Lines}},
      {R"( {"mode":{"bytes":null},"limit":0,"offset":4294967295,"command":"x","extra":[{"a":[1]}]} )",
       {"x", 4294967295u, 0, ReadMode::Bytes}},
      {R"({"command":"x","mode":"indentation"})", {"x", 0, 2000, ReadMode::Indentation}},
      {"{\"command\":\"" + std::string(5000, 'p') + "\"}", {std::string(5000, 'p'), 0, 2000, ReadMode::Lines}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok<ReadFileArgs>(c.text), c.want) << c.text;
}

// Columns count from 1 and point at where reading stopped. A missing field is noticed at the
// closing brace, column 16 in the first case, and a surplus fifth array element at its own first
// character, column 18.
TEST(ReadFileArgs, Errors) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"({"path":"a.txt"})", "missing field `command` at line 1 column 16"},
      {R"([])", "invalid length 0, expected struct ReadFileArgs with 4 elements at line 1 column 2"},
      {R"(["a",1,2,"lines",5])", "trailing characters at line 1 column 18"},
      {R"({"command":"a","offset":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {R"({"command":"a","offset":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 27"},
      {R"({"command":"a","limit":null})", "invalid type: null, expected u32 at line 1 column 27"},
      {R"({"command":"a","mode":"Lines"})",
       "unknown variant `Lines`, expected one of `lines`, `bytes`, `indentation` at line 1 column 29"},
      {R"({"command":"a","mode":5})", "expected value at line 1 column 23"},
      {R"({"command":"a","command":"b"})", "duplicate field `command` at line 1 column 24"},
      {R"({"command":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"("a.txt")", "invalid type: string \"a.txt\", expected struct ReadFileArgs at line 1 column 7"},
      {R"({"command":"a"} x)", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ReadFileArgs>(c.text), c.error) << c.text;
  // A skipped value still counts against the nesting limit.
  std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"command\":\"a\"}";
  // The object is level 1 and its brackets start at column 6, so the 127th bracket, at column 132,
  // opens level 128 and is refused.
  EXPECT_EQ(read_error<ReadFileArgs>(deep), "recursion limit exceeded at line 1 column 132");
  // Dropping one bracket of each kind leaves 126 inside the object, 127 levels in all, which is
  // accepted. The empty text means no error.
  deep.replace(5, 1, "");
  deep.replace(deep.find(']'), 1, "");
  EXPECT_EQ(read_error<ReadFileArgs>(deep), "");
}

// Records with one field follow the same rules, down to the singular "1 element" in the length
// error.
TEST(SingleFileArgs, ViewImageAndApplyPatch) {
  EXPECT_EQ(read_ok<view_image::ViewImageArgs>(R"({"path":"a.png","x":1})").path, "a.png");
  EXPECT_EQ(read_error<view_image::ViewImageArgs>("[]"),
            "invalid length 0, expected struct ViewImageArgs with 1 element at line 1 column 2");
  EXPECT_EQ(read_ok<apply_patch::ApplyPatchArgs>(R"(["*** Begin Patch"])").input, "*** Begin Patch");
  EXPECT_EQ(read_error<apply_patch::ApplyPatchArgs>("{}"), "missing field `input` at line 1 column 2");
  EXPECT_EQ(read_error<apply_patch::ApplyPatchArgs>("5"),
            "invalid type: integer `5`, expected struct ApplyPatchArgs at line 1 column 1");
}

TEST(ReadWholeFile, StopsOnePastTheLimit) {
  dovek_testing::TempDir dir;
  // Growing an empty file with ftruncate gives the wanted size without writing the data. EXPECT is
  // used because ASSERT returns void and can't stand in a lambda that returns a value.
  auto sized = [&](uint64_t size) {
    auto path = dir.path() / ("f" + std::to_string(size));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::lseek(fd, 0, SEEK_SET);
    return std::pair{fd, path};
  };
  // Exactly the limit is still accepted in full.
  auto [fd1, p1] = sized(kMaxFileBytes);
  auto whole = read_whole_file(fd1, p1);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), kMaxFileBytes);
  // Asking for the flags of a closed descriptor fails, which proves the read closed it.
  EXPECT_EQ(::fcntl(fd1, F_GETFD), -1);  // closed

  auto [fd2, p2] = sized(kMaxFileBytes + 5);
  auto big = read_whole_file(fd2, p2);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, WholeFileError::Kind::TooLarge);
  // The file is five bytes over, but the count is one over: reading stopped there and didn't go on
  // to the end.
  EXPECT_EQ(big.error().bytes_read, kMaxFileBytes + 1);
  EXPECT_EQ(big.error().limit, kMaxFileBytes);

  // A directory can be opened for reading, but read() on it fails, which gives a dependable way
  // into the Read error.
  int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  auto bad = read_whole_file(dfd, dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, WholeFileError::Kind::Read);
  EXPECT_EQ(bad.error().path, dir.path());
  EXPECT_EQ(bad.error().error->message(), "Is a directory (os error 21)");
}

// The last value is 2^32, which a plain cast to 32 bits would turn into a weight of 0.
TEST(ReadFileCache, WeightIsClamped) {
  EXPECT_EQ(cache_weight(0), 0u);
  EXPECT_EQ(cache_weight(4294967295u), 4294967295u);
  EXPECT_EQ(cache_weight(4294967296u), 4294967295u);
}

}  // namespace
}  // namespace dovek_tools::read_file
