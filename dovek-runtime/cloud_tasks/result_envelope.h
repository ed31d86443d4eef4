#pragma once

// The block of a remote agent's reply that carries its result: the text between an opening and a
// closing tag that each stand alone on a line.

#include <optional>
#include <string_view>

namespace dovek_runtime::cloud_tasks::result_envelope {

// The text after the last opening tag alone on its line up to the next closing tag alone on its
// line (beginning with the line feed after the opening tag); none without such a pair.
std::optional<std::string_view> tagged_block(std::string_view text, std::string_view opening, std::string_view closing);

}  // namespace dovek_runtime::cloud_tasks::result_envelope
