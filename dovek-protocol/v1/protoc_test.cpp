// Cross-check with Debian's protoc: what we write, protoc reads as the same .proto says, and what
// protoc writes back from its reading, we read to the same message.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dovek-protocol/v1/codec.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-protocol/v1/samples.h"
#include "testing/temp_home.h"

namespace dovek_protocol::v1 {

namespace {

namespace pb = dovek_formats::protobuf;
namespace fsys = std::filesystem;

using dovek_testing::read_file;

// Binary mode and an explicit length write the bytes as they are, NUL bytes and newlines included.
void spill(const fsys::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each test gets a fresh scratch directory. through_protoc hands bytes to protoc and back through
// files in it, while ours decodes and re-encodes with the code under test.
class Protoc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fsys::temp_directory_path() / ("velmora-protoc-" + std::to_string(::getpid()));
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // protoc --decode then --encode of `bytes` as `message`; the text protoc printed.
  std::string through_protoc(std::string_view message, std::string_view bytes, std::string& reencoded,
                             const std::string& extra = "dovek.proto") {
    spill(dir_ / "in.bin", bytes);
    // `extra` goes in before the mode flag, so it can hold a further -I as well as the .proto file
    // to load.
    std::string base = std::string(VELMORA_PROTOC) + " -I " + VELMORA_PROTO_DIR + " " + extra + " ";
    std::string decode = base + "--decode=" + std::string(message) + " <" + (dir_ / "in.bin").string() + " >" +
                         (dir_ / "out.txt").string() + " 2>" + (dir_ / "err.txt").string();
    // On failure `reencoded` is left as it was and the returned text starts with "protoc --",
    // followed by what protoc wrote to stderr.
    if (std::system(decode.c_str()) != 0) return "protoc --decode failed: " + read_file(dir_ / "err.txt");
    // The encode run reads the text of the decode run, not in.bin, so enc.bin holds only what
    // protoc understood.
    std::string encode = base + "--encode=" + std::string(message) + " <" + (dir_ / "out.txt").string() + " >" +
                         (dir_ / "enc.bin").string() + " 2>" + (dir_ / "err.txt").string();
    if (std::system(encode.c_str()) != 0) return "protoc --encode failed: " + read_file(dir_ / "err.txt");
    reencoded = read_file(dir_ / "enc.bin");
    return read_file(dir_ / "out.txt");
  }

  // Our reading of `bytes`, written again.
  static std::string ours(const pb::MessageTable& t, std::string_view bytes) {
    // The message is untyped here and the table both creates and destroys it, so a failed decode
    // also runs on to destroy instead of returning early.
    void* msg = t.ops()->value.create();
    std::string out;
    if (pb::detail::merge_top(msg, t, bytes, pb::kDefaultBudget)) {
      pb::Writer w(out);
      pb::encode_body(msg, t, w);
    } else {
      out = "<decode failed>";
    }
    t.ops()->value.destroy(msg);
    return out;
  }

  fsys::path dir_;
};

// All samples at once: one field of a batch message per sample, so protoc runs twice in all.
TEST_F(Protoc, SamplesAgree) {
  const auto& all = dovek_protocol::v1::samples::dovek();
  std::string proto = "syntax = \"proto3\";\nimport \"dovek.proto\";\nmessage Batch {\n";
  std::string batch;
  pb::Writer w(batch);
  // Field numbers start at 1 while the samples count from 0: sample 0 becomes field m1, and
  // fields[number - 1] below maps it back.
  for (size_t i = 0; i < all.size(); ++i) {
    uint32_t number = static_cast<uint32_t>(i + 1);
    proto +=
        "  " + std::string(all[i].message) + " m" + std::to_string(number) + " = " + std::to_string(number) + ";\n";
    w.key(number, pb::WireType::LengthDelimited);
    w.bytes(all[i].bytes);
  }
  spill(dir_ / "batch.proto", proto + "}\n");
  std::string back;
  std::string text = through_protoc("Batch", batch, back, "-I " + dir_.string() + " batch.proto");
  // A failed run leaves `back` empty, so stop before reading it.
  ASSERT_EQ(text.find("protoc --"), std::string::npos) << text;

  pb::Reader r(back);
  std::vector<std::string_view> fields(all.size());
  while (r.remaining() > 0) {
    auto [number, type] = r.key();
    ASSERT_EQ(type, pb::WireType::LengthDelimited);
    ASSERT_LE(number, all.size());
    // Placed by number, so the comparison does not depend on the order in which protoc wrote the
    // fields.
    fields[number - 1] = r.length_delimited();
  }
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(ours(*all[i].table, fields[i]), all[i].bytes) << all[i].message;
}

TEST_F(Protoc, WorkedExamplesAgree) {
  struct Case {
    std::string_view message;
    const pb::MessageTable* table;
    std::string bytes;
    std::string text;  // protoc's reading
  };
  // In the first case 52 is field 10 with length 0 and 48 is field 9 with the value 5: protoc
  // prints field 9 first, and our writer has to put field 10 back in front. The explicit lengths
  // keep the NUL byte in the string.
  const Case cases[] = {
      // protoc writes by field number; we write the oneof first, as peers expect.
      {"velmora.dovek.v1.TurnStarted", &pb::Message<dovek_protocol::v1::TurnStarted>::table(),
       std::string("\x52\x00\x48\x05", 4), "created_at_unix_ms: 5\nbrowser_credential_fill {\n}\n"},
      {"velmora.dovek.v1.HistoryItem", &pb::Message<dovek_protocol::v1::HistoryItem>::table(),
       std::string("\x62\x00\x58\x05", 4), "created_at_unix_ms: 5\nbrowser_credential_fill {\n}\n"},
      {"velmora.dovek.v1.ServerFrame", &pb::Message<dovek_protocol::v1::ServerFrame>::table(),
       std::string("\x0a\x06\x08\x07\x4a\x02\x08\x01", 8),
       "response {\n  id: 7\n  accepted {\n    accepted: true\n  }\n}\n"},
      {"velmora.dovek.v1.InitializeResponse", &pb::Message<dovek_protocol::v1::InitializeResponse>::table(),
       std::string("\x52\x03\x01\x02\x03", 5),
       "supported_speeds: SPEED_STANDARD\nsupported_speeds: SPEED_FAST\nsupported_speeds: SPEED_ULTRA_FAST\n"},
      // The reply to a refused client frame, without its prefix.
      {"velmora.dovek.v1.ServerFrame", &pb::Message<dovek_protocol::v1::ServerFrame>::table(),
       pb::encode(dovek_protocol::v1::invalid_client_frame_reply()),
       "response {\n  error {\n    code: ERROR_CODE_INVALID_REQUEST\n    message: \"invalid client frame\"\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    std::string back;
    EXPECT_EQ(through_protoc(c.message, c.bytes, back), c.text) << c.message;
    // This starts from protoc's bytes, not from c.bytes, so it checks that we read protoc's field
    // order and still write our own.
    EXPECT_EQ(ours(*c.table, back), c.bytes) << c.message;
  }
}

}  // namespace

}  // namespace dovek_protocol::v1
