#include "dovek-core/gateway/speed_codec.h"

#include <span>

#include "formats/record.h"

namespace dovek_core::gateway {

using dovek_config::model_options::Speed;

void SpeedCodec::write(dovek_formats::Writer& w, Speed v) { w.string(v.name()); }

void SpeedCodec::read(dovek_formats::In in, Speed& out) {
  size_t i = dovek_formats::read_unit_variant(in, std::span<const std::string_view>(Speed::kNames));
  out = Speed(static_cast<Speed::Value>(i));
}

void SpeedListCodec::write(dovek_formats::Writer& w, const std::vector<Speed>& v) {
  w.begin_array();
  for (Speed s : v) SpeedCodec::write(w, s);
  w.end_array();
}

void SpeedListCodec::read(dovek_formats::In in, std::vector<Speed>& out) {
  if (in.kind() != dovek_formats::json::Kind::Array) in.fail_type("a sequence");
  out.clear();
  in.for_each_element([&](const dovek_formats::In& e) { SpeedCodec::read(e, out.emplace_back()); });
}

}  // namespace dovek_core::gateway
