#pragma once

#include <string>
#include <string_view>

namespace dovek_session_store::format {

// A session's title from its first user message: white space collapsed to single spaces, and
// cut to at most 60 characters (ending in "…") at a word break when one falls late enough.
std::string derive_title(std::string_view text);

}  // namespace dovek_session_store::format
