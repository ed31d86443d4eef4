#pragma once

// Round-trip samples of the generated plugin service messages (tests only).

#include <vector>

#include "formats/protobuf_gen.h"

namespace dovek_plugins_protocol::v1::samples {

const std::vector<dovek_formats::protobuf::gen::MessageSample>& plugins();

}  // namespace dovek_plugins_protocol::v1::samples
