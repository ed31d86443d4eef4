#include <gtest/gtest.h>

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-protocol/v1/samples.h"

namespace dovek_protocol::v1 {

namespace {

namespace pb = dovek_formats::protobuf;

// Every generated message: its canonical bytes decode, the length pass gives their size and the
// writer gives them back byte for byte.
TEST(Roundtrip, EveryMessage) {
  const auto& all = dovek_protocol::v1::samples::dovek();
  ASSERT_GT(all.size(), 200u);
  for (const auto& s : all) {
    const pb::MessageOps* ops = s.table->ops();
    ASSERT_NE(ops, nullptr) << s.message;
    void* msg = ops->value.create();
    pb::Reader r(s.bytes);
    std::string error;
    try {
      pb::merge_body(msg, *s.table, r);
    } catch (pb::DecodeFailure& f) {
      error = f.error.to_string();
    }
    EXPECT_EQ(error, "") << s.message;
    EXPECT_EQ(ops->size(msg), s.bytes.size()) << s.message;
    std::string out;
    pb::Writer w(out);
    ops->encode(msg, w);
    EXPECT_EQ(out, s.bytes) << s.message;
    ops->value.destroy(msg);
  }
}

// Lengths that take more than one varint byte at every level: many elements, negative numbers
// (ten bytes each), a body past 16 KiB inside a frame; the length pass still equals the bytes.
TEST(Roundtrip, LargeAndNegative) {
  namespace v1 = dovek_protocol::v1;
  v1::ServerFrame frame;
  auto& response = frame.set_response();
  response.id = UINT64_MAX;
  auto& init = response.set_initialize_response();
  for (int i = 0; i < 3000; ++i) init.supported_speeds.push_back(v1::Speed{i % 3 == 0 ? -i : i * 1000});
  init.roots.assign(200, std::string(100, 'r'));
  init.working_sessions = UINT32_MAX;
  v1::ServerFrame history;
  auto& read = history.set_response().set_history_read_response();
  for (int i = 0; i < 300; ++i) {
    auto& item = read.following.emplace_back();
    item.set_user_message().text = std::string(static_cast<size_t>(i) * 7, 'u');
    item.created_at_unix_ms = -i;
  }
  for (const v1::ServerFrame* f : {&frame, &history}) {
    std::string bytes = pb::encode(*f);
    EXPECT_EQ(pb::encoded_size(*f), bytes.size());
    EXPECT_GT(bytes.size(), 16384u);
    auto back = pb::decode<v1::ServerFrame>(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(pb::encode(*back), bytes);
  }
  auto back = pb::decode<v1::ServerFrame>(pb::encode(frame));
  EXPECT_EQ(back->response()->initialize_response()->supported_speeds, init.supported_speeds);
}

}  // namespace

}  // namespace dovek_protocol::v1
