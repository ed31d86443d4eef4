#pragma once

// Labels of slash-popup entries.

#include <string>
#include <string_view>

namespace dovek_tui::slash_popup {

// The name's words, cut at "-" and "_", each with its first character upper-cased (fully: one
// character may become several), joined by spaces: review-pull_request reads Review Pull Request.
std::string title_words(std::string_view name);

}  // namespace dovek_tui::slash_popup
