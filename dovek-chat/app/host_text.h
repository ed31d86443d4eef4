#pragma once

// Small routines the chat host calls: one git query's output and the cleaning of a text that an
// outside service sent for display.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_env {
class Environment;
}

namespace dovek_chat::app::host_text {

// `git -C <folder> <args>`: its standard output (invalid UTF-8 replaced, white space trimmed), or
// none when git cannot start or exits unsuccessfully.
std::optional<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                      const dovek_env::Environment& env);

}  // namespace dovek_chat::app::host_text

namespace dovek_chat::app::plugins::integrations {

inline constexpr size_t kSanitizedMaxChars = 300;

// Keeps the characters from U+0020 that are below U+007F or from U+00A0 (no C0 or C1 control, no
// DEL), at most 300 of them.
std::string sanitize_text(std::string_view text);

}  // namespace dovek_chat::app::plugins::integrations

namespace dovek_chat::app {

// The filter names of `git config --null --get-regexp` output: each entry's key that ends in
// ".clean" or ".process", without that suffix.
std::vector<std::string> git_filter_names(std::string_view output);

}  // namespace dovek_chat::app
