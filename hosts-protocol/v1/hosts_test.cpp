/*
 * Checks the relay messages' protobuf coding: samples must decode and encode back to the same
 * bytes, and hand-written bytes pin the edge cases of merging, replacing and error texts. In
 * those, a tag byte is the field number times eight plus the wire type, so 0x12 is field 2 with a
 * length.
 */
#include <gtest/gtest.h>

#include "hosts-protocol/v1/hosts.pb.h"
#include "hosts-protocol/v1/samples.h"

namespace dovek_hosts_protocol::v1 {

namespace {

namespace pb = dovek_formats::protobuf;
namespace v1 = dovek_hosts_protocol::v1;

// Takes ints so that zero bytes and values above 127 can be listed without narrowing errors.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Hosts, EveryMessageRoundTrips) {
  for (const auto& s : v1::samples::hosts()) {
    // The message's type is known only to its table, which therefore also has to destroy it.
    void* msg = s.table->ops()->value.create();
    ASSERT_TRUE(pb::detail::merge_top(msg, *s.table, s.bytes, pb::kDefaultBudget)) << s.message;
    EXPECT_EQ(s.table->ops()->size(msg), s.bytes.size()) << s.message;
    std::string out;
    pb::Writer w(out);
    s.table->ops()->encode(msg, w);
    EXPECT_EQ(out, s.bytes) << s.message;
    s.table->ops()->value.destroy(msg);
  }
}

TEST(Hosts, RelayEdges) {
  EXPECT_FALSE(pb::decode<v1::ServeResponse>(bytes({0x3A, 0}))->message);
  auto opened = pb::decode<v1::StreamOpened>(bytes({0x08, 3, 0x10, 10}));
  EXPECT_EQ(opened->protocol_version, 3u);
  EXPECT_EQ(opened->last_send_seq, 10u);
  EXPECT_EQ(pb::decode<v1::StreamClosed>("")->reason, v1::CloseReason::RelayEnded);
  // A reason this build has no name for is kept as sent.
  EXPECT_EQ(number(pb::decode<v1::StreamClosed>(bytes({0x08, 9}))->reason), 9);
  EXPECT_EQ(pb::decode<v1::Host>(bytes({0x40, 0}))->last_seen_at, 0);
  // Same member merges, another replaces.
  auto serve = pb::decode<v1::ServeResponse>(bytes({0x12, 3, 0x0A, 1, 's', 0x12, 2, 0x10, 7}));
  // Both pieces are field 2: the first brings the stream id, the second the seq, and neither is
  // lost.
  ASSERT_TRUE(serve->frame());
  EXPECT_EQ(serve->frame()->stream_id, "s");
  EXPECT_EQ(serve->frame()->seq, 7u);
  serve = pb::decode<v1::ServeResponse>(bytes({0x12, 3, 0x0A, 1, 's', 0x22, 0}));
  EXPECT_TRUE(serve->empty());
  // The inner field claims 5 bytes where one is left. The error names the innermost field first.
  auto bad = pb::decode<v1::AttachResponse>(bytes({0x12, 3, 0x12, 5, 0xFF}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "failed to decode Protobuf message: HostFrame.frame: AttachResponse.event: buffer underflow");
  auto utf8 = pb::decode<v1::ServeResponse>(bytes({0x0A, 3, 0x0A, 1, 0xFF}));
  EXPECT_EQ(
      utf8.error().to_string(),
      "failed to decode Protobuf message: StreamOpen.stream_id: ServeResponse.message: invalid string value: data "
      "is not UTF-8 encoded");
}

}  // namespace

}  // namespace dovek_hosts_protocol::v1
