#include <gtest/gtest.h>

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-protocol/v1/samples.h"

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

}  // namespace
