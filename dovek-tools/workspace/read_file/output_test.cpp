#include "dovek-tools/workspace/read_file/output.h"

namespace dovek_tools::read_file {
namespace {

using output::format_output;

Decoded text(std::string t) { return Decoded{false, std::move(t)}; }

std::string note(std::string_view reason, std::string_view mode, uint64_t off, uint64_t limit) {
  return "\n[read_file incomplete: " + std::string(reason) + "; continue same unchanged file with mode=\"" +
         std::string(mode) + "\", offset=" + std::to_string(off) + ", limit=" + std::to_string(limit) +
         "; byte offsets refer to decoded UTF-8]\n";
}

TEST(ReadFileDecode, KindsOfContent) {
  // Valid UTF-8 whose sample holds more than 153 bytes from 0x80 up reads as binary: 51 CJK
  // characters are 153 such bytes, 52 are 156.
  std::string cjk;
  for (int i = 0; i < 51; ++i) cjk += "\xE4\xB8\xAD";
  EXPECT_EQ(decode(cjk, cjk.size()).text, cjk);
  cjk += "\xE4\xB8\xAD";
  EXPECT_TRUE(decode(cjk, cjk.size()).binary);
  EXPECT_EQ(decode(cjk, cjk.size()).text, "[binary file: 156 bytes]");
  // Only the first 512 bytes are sampled.
  EXPECT_FALSE(decode(std::string(512, 'a') + std::string(1000, '\x90'), 1512).binary);
  EXPECT_EQ(decode("\xEF\xBB\xBFhi", 5).text, "hi");
  EXPECT_EQ(decode(std::string("\xFF\xFEh\0i\0", 6), 6).text, "hi");
  EXPECT_EQ(decode(std::string("\xFE\xFF\0h\0i", 6), 6).text, "hi");
  std::string utf16_no_bom;
  for (int i = 0; i < 200; ++i) utf16_no_bom += std::string("a\0", 2);
  EXPECT_EQ(decode(utf16_no_bom, 400).text, "[binary file: 400 bytes]");
  std::string junk(600, '\x90');
  EXPECT_EQ(decode(junk, 12345).text, "[binary file: 12345 bytes]");
  // Invalid UTF-8 below the threshold reads lossily instead of failing.
  EXPECT_EQ(decode("ok\xFFok", 5).text, "ok\xEF\xBF\xBDok");
  EXPECT_EQ(decode("", 0).text, "");
  // A lone surrogate in UTF-16 falls back to the byte path.
  EXPECT_FALSE(decode(std::string("\xFF\xFE\x00\xD8", 4), 4).text.empty());
}

TEST(ReadFileOutput, Lines) {
  EXPECT_EQ(format_output(text("a\nb\nc\nd\ne\n"), ReadMode::Lines, 3, 2000), "L4: d\nL5: e\n");
  EXPECT_EQ(format_output(text("a\r\nb\r\n"), ReadMode::Lines, 0, 2000), "L1: a\nL2: b\n");
  EXPECT_EQ(format_output(text("a\n"), ReadMode::Lines, 7, 2000), "");
  EXPECT_EQ(format_output(text("a\nb\nc\n"), ReadMode::Lines, 0, 1),
            "L1: a\n[+2 more lines]\n" + note("line range ended", "lines", 1, 2000));
  EXPECT_EQ(format_output(Decoded{true, "[binary file: 3 bytes]"}, ReadMode::Bytes, 9, 1), "[binary file: 3 bytes]");
}

// Lines end at line feeds alone: a carriage return goes only with the line feed right after it,
// and one anywhere else, the end of the text included, stays in its line. The offsets of a cut
// line count the bytes of the carriage returns before it.
TEST(ReadFileOutput, CarriageReturns) {
  struct Case {
    const char* text;
    const char* lines;
  } cases[] = {
      {"a\r\nb", "L1: a\nL2: b\n"}, {"a\rb\r\n", "L1: a\rb\n"}, {"a\r\r\n", "L1: a\r\n"},         {"a\r", "L1: a\r\n"},
      {"\r\n\r\n", "L1: \nL2: \n"}, {"\r", "L1: \r\n"},         {"a\n\rb\n", "L1: a\nL2: \rb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_output(text(c.text), ReadMode::Lines, 0, 2000), c.lines) << c.text;
  std::string out = format_output(text("a\r\n" + std::string(20000, 'x')), ReadMode::Lines, 0, 2000);
  EXPECT_TRUE(out.ends_with(note("byte cap reached; last line may be partial", "bytes", 3 + 16374, 16384))) << out;
}

TEST(ReadFileOutput, ThreeThousandEmptyLines) {
  std::string out = format_output(text(std::string(3000, '\n')), ReadMode::Lines, 0, 2000);
  EXPECT_TRUE(out.ends_with("L2000: \n[+1000 more lines]\n" + note("line range ended", "lines", 2000, 2000)));
}

TEST(ReadFileOutput, ByteCapCutsALineAtACharacter) {
  std::string line(20000, 'x');
  std::string out = format_output(text("a\n" + line + "\n"), ReadMode::Lines, 0, 2000);
  // 6 bytes for "L1: a\n", 4 for "L2: ", the rest of 16384 from the long line.
  std::string want = "L1: a\nL2: " + std::string(16374, 'x') +
                     note("byte cap reached; last line may be partial", "bytes", 2 + 16374, 16384);
  EXPECT_EQ(out, want);
}

TEST(ReadFileOutput, Bytes) {
  std::string t =
      "ab\xE4\xB8\xAD"
      "cd";  // 7 bytes, a 3-byte character at 2
  EXPECT_EQ(format_output(text(t), ReadMode::Bytes, 0, 3), "ab" + note("byte range ended", "bytes", 2, 16384));
  EXPECT_EQ(format_output(text(t), ReadMode::Bytes, 3, 1),
            "[read_file incomplete: no complete UTF-8 character in range; retry same file with mode=\"bytes\", "
            "offset=2, limit=4]\n");
  EXPECT_EQ(format_output(text(t), ReadMode::Bytes, 3, 100), "cd");
  EXPECT_EQ(format_output(text(t), ReadMode::Bytes, 7, 100), "");
}

TEST(ReadFileOutput, IndentationBlock) {
  std::string src =
      "def f():\n"   // 0
      "    a = 1\n"  // 1
      "\n"           // 2
      "    b = 2\n"  // 3
      "\n"           // 4
      "def g():\n"   // 5
      "    pass\n";  // 6
  EXPECT_EQ(format_output(text(src), ReadMode::Indentation, 3, 2000), "L2:     a = 1\nL3: \nL4:     b = 2\n");
  EXPECT_EQ(format_output(text(src), ReadMode::Indentation, 99, 2000), "");
  // Caps keep the lines nearest the anchor and name where the block started.
  std::string big = "def f():\n";
  for (int i = 0; i < 10; ++i) big += "    x\n";
  EXPECT_EQ(format_output(text(big), ReadMode::Indentation, 10, 2),
            "L10:     x\nL11:     x\n[earlier block lines omitted; read same unchanged file with mode=\"lines\", "
            "offset=1, limit=2000]\n");
}

}  // namespace
}  // namespace dovek_tools::read_file
