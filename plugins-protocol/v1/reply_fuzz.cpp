// libFuzzer target for the plugin service's replies: each kind of reply the program reads, from
// one buffer and from slices. Any bytes must decode or fail cleanly, the same however they are
// sliced, and what decodes must write and read back to the same bytes.
//
// The first input byte picks the kind of reply and the size of the slices; the rest is the reply.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "plugins-protocol/v1/plugins.h"

namespace dovek_plugins_protocol::v1 {

namespace {

template <class T>
void check(std::string_view reply, size_t slice) {
  namespace pb = dovek_formats::protobuf;
  auto whole = pb::decode<T>(reply);
  std::vector<std::string_view> slices;
  for (size_t at = 0; at < reply.size(); at += slice) slices.push_back(reply.substr(at, slice));
  if (slices.empty()) slices.push_back(reply);
  auto sliced = decode_slices<T>(slices);
  if (whole.has_value() != sliced.has_value()) std::abort();
  if (!whole) return;
  const std::string once = pb::encode(*whole);
  if (pb::encoded_size(*whole) != once.size() || pb::encode(*sliced) != once) std::abort();
  auto again = pb::decode<T>(once);
  if (!again || pb::encode(*again) != once) std::abort();
}

}  // namespace

}  // namespace dovek_plugins_protocol::v1

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pv1 = dovek_plugins_protocol::v1;
  if (size == 0) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t slice = static_cast<size_t>(data[0] >> 3) + 1;
  switch (data[0] % 6) {
    case 0:
      pv1::check<pv1::ListResponse>(reply, slice);
      break;
    case 1:
      pv1::check<pv1::CatalogResponse>(reply, slice);
      break;
    case 2:
      pv1::check<pv1::Installation>(reply, slice);
      break;
    case 3:
      pv1::check<pv1::UninstallResponse>(reply, slice);
      break;
    case 4:
      pv1::check<pv1::ResolvedPlugin>(reply, slice);
      break;
    default:
      pv1::check<pv1::Resource>(reply, slice);
      break;
  }
  return 0;
}
