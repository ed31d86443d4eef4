#pragma once

// The body of a file read that is not an image: text only when it is UTF-8, so that a client
// can always decode the frame; any other bytes are reported as a binary file.

#include <cstddef>
#include <string_view>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_protocol::v1 {

// The bytes of a file that are looked at and sent as text.
inline constexpr size_t kFileTextBudget = 524288;

// `head`: the file's first bytes, at most kFileTextBudget; `file_longer`: the file goes on after
// them. A NUL byte, or bytes that are not UTF-8, give `binary`; else `text`, truncated when the
// file is longer. A character cut in two by the budget is left out of the text.
void set_text_or_binary(FileContent& content, std::string_view head, bool file_longer);

}  // namespace dovek_protocol::v1
