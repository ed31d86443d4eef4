#pragma once

// The serving mode as the gateway sends it: "standard", "fast" or "ultra_fast", or an object
// with that one key and a null value. The configuration's own codec reads TOML's forms.

#include <vector>

#include "config/model_options.h"
#include "formats/codec_fwd.h"

namespace dovek_core::gateway {

struct SpeedCodec {
  static void write(dovek_formats::Writer& w, dovek_config::model_options::Speed v);
  static void read(dovek_formats::In in, dovek_config::model_options::Speed& out);
};

struct SpeedListCodec {
  static void write(dovek_formats::Writer& w, const std::vector<dovek_config::model_options::Speed>& v);
  static void read(dovek_formats::In in, std::vector<dovek_config::model_options::Speed>& out);
};

}  // namespace dovek_core::gateway
