#pragma once

// Error replies of a live session's turn preparation.

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_formats {
struct ReadError;
}

namespace dovek_app_server::live {

// An external session's model change could not be saved before its turn (code 6).
[[nodiscard]] dovek_protocol::v1::Error save_model_change_error();

// A JSON document attached to the input did not read (code 6): the reader's message, with
// " at line L column C" when it knows the line.
[[nodiscard]] dovek_protocol::v1::Error json_document_error(const dovek_formats::ReadError& e);

}  // namespace dovek_app_server::live
