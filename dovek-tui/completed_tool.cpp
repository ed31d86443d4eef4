#include "dovek-tui/completed_tool.h"

#include <string_view>

namespace dovek_tui::completed_tool {

std::vector<std::string> argument_items(const dovek_formats::json::Value& arguments) {
  static constexpr std::string_view kListKeys[] = {
      "search_query", "news_query", "literature_search_query", "open", "click", "find", "finance", "places_query"};
  static constexpr std::string_view kItemKeys[] = {"q", "utc_offset", "ticker", "ref_id"};
  std::vector<std::string> out;
  if (!arguments.is_object()) return out;
  for (auto key : kListKeys) {
    const auto* list = arguments.find(key);
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& element : list->as_array()) {
      if (!element.is_object()) continue;
      for (auto item_key : kItemKeys) {
        const auto* v = element.find(item_key);
        if (v == nullptr) continue;
        if (v->is_string()) out.push_back(v->as_string());
        break;
      }
    }
  }
  return out;
}

}  // namespace dovek_tui::completed_tool
