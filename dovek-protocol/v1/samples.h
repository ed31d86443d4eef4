#pragma once

// Round-trip samples of the generated messages (tests only): for each message, bytes in the
// encoder's canonical form with every field set, once per member of its widest oneof.

#include <vector>

#include "formats/protobuf_gen.h"

namespace dovek_protocol::v1::samples {

const std::vector<dovek_formats::protobuf::gen::MessageSample>& dovek();

}  // namespace dovek_protocol::v1::samples
