#pragma once

// Round-trip samples of the generated messages (tests only): for each message, bytes in the
// encoder's canonical form with every field set, once per member of its widest oneof.

#include <string_view>
#include <vector>

#include "formats/protobuf.h"

namespace dovek_protocol::v1::samples {

struct Sample {
  std::string_view message;  // full name, e.g. "velmora.dovek.v1.Request"
  const dovek_formats::protobuf::MessageTable* table;
  std::string_view bytes;
};

const std::vector<Sample>& dovek();

}  // namespace dovek_protocol::v1::samples
