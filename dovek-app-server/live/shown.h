#pragma once

// A user's message as the viewers are shown it when its turn starts: the text and what was
// attached, without the attachments' contents, which stay with the engine.

#include <string>

#include "dovek-core/session/turns/input.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live::shown {

// Images first, then documents, each in its own order; an image without a name is "image".
dovek_protocol::v1::UserMessage message(std::string text, const dovek_core::session::UserInput& input);

}  // namespace dovek_app_server::live::shown
