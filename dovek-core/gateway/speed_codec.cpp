/*
 * Reads and writes serving modes in their JSON form; the list codec applies the single-value codec
 * to each element in order.
 */
#include "dovek-core/gateway/speed_codec.h"

#include "formats/record.h"

namespace dovek_core::gateway {

using dovek_config::model_options::Speed;

using JsonSpeed = dovek_formats::EnumCodec<Speed, dovek_formats::EnumForm::Json>;

void SpeedCodec::write(dovek_formats::Writer& w, Speed v) { JsonSpeed::write(w, v); }

void SpeedCodec::read(dovek_formats::In in, Speed& out) { JsonSpeed::read(in, out); }

void SpeedListCodec::write(dovek_formats::Writer& w, const std::vector<Speed>& v) {
  w.begin_array();
  for (Speed s : v) SpeedCodec::write(w, s);
  w.end_array();
}

void SpeedListCodec::read(dovek_formats::In in, std::vector<Speed>& out) {
  if (in.kind() != dovek_formats::json::Kind::Array) in.fail_type("a sequence");
  // Drops what a reused vector held, since the elements below are appended and each is read
  // straight into its new slot.
  out.clear();
  in.for_each_element([&](const dovek_formats::In& e) { SpeedCodec::read(e, out.emplace_back()); });
}

}  // namespace dovek_core::gateway
