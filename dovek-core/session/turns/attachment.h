#pragma once

// The message item of a document attached by the user.

#include <string_view>

#include "mirel-core/completion/message.h"

namespace dovek_core::session::attachment {

// A Document with the base64 data, no media type, and the parameters {"filename", "mime"}.
mirel_core::completion::message::UserContent document_user_content(std::string_view mime, std::string_view base64,
                                                                   std::string_view file_name);

}  // namespace dovek_core::session::attachment
