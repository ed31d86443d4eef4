#pragma once

// Messages of the plugin service (package velmora.plugins.v1, generated from plugins.proto), and
// the decoding of a reply held in slices.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "formats/protobuf.h"
#include "plugins-protocol/v1/plugins.pb.h"

namespace dovek_plugins_protocol::v1 {

// A reply as the gRPC client holds it, in one or more slices, decoded as if it were one buffer:
// every read crosses slice boundaries. `budget` is the level of the reply's own fields.
template <class T>
[[nodiscard]] std::expected<T, dovek_formats::protobuf::DecodeError> decode_slices(
    std::span<const std::string_view> slices, uint32_t budget = dovek_formats::protobuf::kDefaultBudget) {
  if (slices.size() == 1) return dovek_formats::protobuf::decode<T>(slices[0], budget);
  std::string whole;
  size_t size = 0;
  for (std::string_view s : slices) size += s.size();
  whole.reserve(size);
  for (std::string_view s : slices) whole += s;
  return dovek_formats::protobuf::decode<T>(whole, budget);
}

}  // namespace dovek_plugins_protocol::v1
