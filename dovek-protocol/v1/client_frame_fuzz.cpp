// libFuzzer target for the client side of a connection as the server reads it: frames off a byte
// stream, each body decoded as a ClientFrame. Any input must read or fail cleanly, never allocate
// past the frame bound, and whatever decodes must write and read back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dovek-protocol/v1/codec.h"

namespace dovek_protocol::v1 {

namespace {

void check_round_trip(const dovek_protocol::v1::ClientFrame& frame) {
  namespace pb = dovek_formats::protobuf;
  std::string once = pb::encode(frame);
  if (pb::encoded_size(frame) != once.size()) std::abort();
  auto again = pb::decode<dovek_protocol::v1::ClientFrame>(once);
  if (!again || pb::encode(*again) != once) std::abort();
}

}  // namespace

}  // namespace dovek_protocol::v1

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  dovek_rpc::MemoryStream stream(in);
  for (;;) {
    auto body = dovek_rpc::read_frame(stream);
    if (!body || !*body) break;
    if (auto frame = dovek_protocol::v1::decode_client_frame(**body)) dovek_protocol::v1::check_round_trip(*frame);
  }
  if (auto frame = dovek_protocol::v1::decode_client_frame(in)) dovek_protocol::v1::check_round_trip(*frame);
  return 0;
}
