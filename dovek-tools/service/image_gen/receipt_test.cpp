/*
 * Pins the JSON form of arguments and receipts, their error messages and the limits on the receipt
 * file. sample() supplies one filled receipt that the tests encode, alter and decode again. Exact
 * texts are compared because a stored receipt must stay readable later, so a change in field order
 * or spelling shows up here. The file test works in a temporary directory and moves from a normal
 * save through size limits to a missing file and a link.
 */
#include "dovek-tools/service/image_gen/receipt.h"

#include <gtest/gtest.h>

#include <fstream>

#include "formats/record.h"
#include "testing/temp_home.h"

namespace dovek_tools::image_gen {
namespace {

namespace fs = std::filesystem;

Receipt sample() {
  Receipt r;
  r.input.prompt = "a cat";
  r.input.output_path = "cat.png";
  r.input.reference_image_paths = {"ref.png"};
  r.account = "acct";
  r.organization = "org";
  r.workspace = "/work/space";
  r.endpoint = "https://images.example";
  r.storage = "https://storage.example";
  r.output = "/work/space/cat.png";
  // The explicit length takes six bytes: 10, 3, "org" and 255. The last is not valid UTF-8, so the
  // round trip shows that `request` survives as raw bytes.
  r.request = std::string("\x0a\x03org\xff", 6);
  r.references = {{"reference-1.png", "image/png", std::string(64, 'a')}};
  return r;
}

TEST(ImageArgs, Reads) {
  auto a = read_args("{}");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Args{});
  auto err = [](std::string_view t) {
    auto r = read_args(t);
    return r ? std::string() : r.error().to_string();
  };
  // Absent and null differ for this list: "{}" above leaves it empty, while an explicit null is an
  // error, as it is a plain vector and not an optional.
  EXPECT_EQ(err(R"({"reference_image_paths":null})"), "invalid type: null, expected a sequence at line 1 column 29");
  EXPECT_EQ(err(R"({"outputPath":"x.png"})"),
            "unknown field `outputPath`, expected one of `prompt`, `output_path`, `aspect_ratio`, "
            "`reference_image_paths`, `recover_operation_id` at line 1 column 13");
  EXPECT_EQ(err(R"({"prompt":"a","prompt":"b"})"), "duplicate field `prompt` at line 1 column 22");
  // The array form needs all five positions, even where the last is null; the same input with a
  // fifth null passes below.
  EXPECT_EQ(err(R"(["p","o",null,[]])"), "invalid length 4, expected struct Args with 5 elements at line 1 column 17");
  EXPECT_EQ(err(R"({"reference_image_paths":[1]})"),
            "invalid type: integer `1`, expected a string at line 1 column 27");
  EXPECT_EQ(err(R"(["p","o",null,[],null])"), "");
}

TEST(Receipt, CompactInFieldOrder) {
  Receipt r = sample();
  r.input.aspect_ratio.reset();
  auto text = encode_receipt(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"input":{"prompt":"a cat","output_path":"cat.png","aspect_ratio":null,"reference_image_paths":["ref.png"],)"
      R"("recover_operation_id":null},"account":"acct","organization":"org","workspace":"/work/space",)"
      R"("endpoint":"https://images.example","storage":"https://storage.example","output":"/work/space/cat.png",)"
      R"("request":[10,3,111,114,103,255],"references":[{"name":"reference-1.png","mime":"image/png","digest":")" +
          std::string(64, 'a') + R"("}]})");
  EXPECT_EQ(decode_receipt(*text).value(), r);
  // A path may hold any bytes, but JSON text may not, so the lone 0xFF makes encoding fail.
  r.workspace = fs::path(std::string("/bad\xff", 5));
  EXPECT_EQ(encode_receipt(r).error().message, "Invalid image receipt");
}

TEST(Receipt, EveryDecodingFailureIsOneMessage) {
  std::string good = *encode_receipt(sample());
  // Replaces the first match in a fresh copy of the good text, so the cases don't build on each
  // other. `from` must occur in it, as replace throws when given npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // An unknown key in the receipt itself is skipped, whatever its value.
  EXPECT_TRUE(decode_receipt(with(R"("account")", R"("extra":[1,{}],"account")")));
  // In order: a required key missing, a byte above 255, a byte below 0, text after the end, a
  // duplicate "output", an unknown key inside `input`, where it is not tolerated, and an array
  // with no elements.
  for (const std::string& bad :
       {with(R"(,"references":[)", R"(,"refs":[)"), with("[10,", "[256,"), with("[10,", "[-1,"), good + "x",
        with(R"("account")", R"("output":"/x","account")"), with(R"("prompt")", R"("promp")"), std::string("[]")}) {
    auto r = decode_receipt(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Invalid image operation receipt");
  }
}

TEST(Receipt, SavedAndLoadedWithinBounds) {
  dovek_testing::TempDir dir;
  ASSERT_TRUE(save_receipt(dir.path(), sample()));
  // Read and write for the owner alone, mode 0600.
  EXPECT_EQ(fs::status(dir.path() / "receipt.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_receipt(dir.path()).value(), sample());

  std::string text = *encode_receipt(sample());
  auto write_sized = [&](size_t size) {
    // Trailing spaces are valid JSON whitespace, so the padding changes the size and not the
    // meaning. The temporary stream closes at the end of the statement, which puts the bytes in
    // the file before the load.
    std::ofstream(dir.path() / "receipt.json", std::ios::trunc) << text << std::string(size - text.size(), ' ');
  };
  write_sized(kMaxReceiptBytes);
  EXPECT_TRUE(load_receipt(dir.path()));
  // Exactly 131072 bytes still loads; one more is refused, though the JSON is the same.
  write_sized(kMaxReceiptBytes + 1);
  EXPECT_EQ(load_receipt(dir.path()).error().message, "Image file exceeds its byte limit");

  fs::remove(dir.path() / "receipt.json");
  EXPECT_EQ(load_receipt(dir.path()).error().message,
            "Image file operation failed: No such file or directory (os error 2)");
  // The link's target does not exist, yet the error is not "No such file": the link itself is
  // refused without being followed.
  fs::create_symlink(dir.path() / "elsewhere.json", dir.path() / "receipt.json");
  EXPECT_EQ(load_receipt(dir.path()).error().message, "Expected a regular image file");
}

}  // namespace
}  // namespace dovek_tools::image_gen
