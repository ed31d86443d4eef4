#pragma once

// Round-trip samples of the generated relay messages (tests only).

#include <vector>

#include "formats/protobuf_gen.h"

namespace dovek_hosts_protocol::v1::samples {

const std::vector<dovek_formats::protobuf::gen::MessageSample>& hosts();

}  // namespace dovek_hosts_protocol::v1::samples
