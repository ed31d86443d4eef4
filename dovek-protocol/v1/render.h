#pragma once

// Diagnostic text of protocol values for logs and for the texts of the types that hold them:
// `Type { field: value, ... }` on one line, or one field per line when `pretty`.

#include <string>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_protocol::v1 {

// "Unspecified", ... "Attachment"; any other number as the number.
std::string error_code_name(ErrorCode code);

// `hex_integers`: a number printed in place of a name comes in hexadecimal digits.
std::string render(const Error& e, bool pretty = false, bool hex_integers = false);
std::string render(const ApprovalRequest& r, bool pretty = false);
// The kind alone: `None`, or `Some(<Member>(<message>))`.
std::string render_kind(const ApprovalRequest& r, bool pretty = false);

}  // namespace dovek_protocol::v1
