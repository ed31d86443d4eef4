// The whole output of a tool call whose result reached the interface shortened: once read, the
// transcript view shows the call's cell drawn again from it.

#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-tui/completed_tool.h"

namespace dovek_chat::app::turn {

namespace {

// The call whose whole text `entry` still waits for, or null when it waits for none. The pointer
// leads into the entry's own JSON, so it must not be used after that entry is changed or
// destroyed.
const std::string* awaited_call(const dovek_tui::transcript::PagerReplacement& entry) {
  if (!entry.whole_result) return nullptr;
  const auto* id = entry.whole_result->find("call_id");
  return id && id->is_string() ? &id->as_string() : nullptr;
}

// The cell of `entry`'s call drawn with the whole text.
std::vector<Line> redrawn(const dovek_formats::json::Value& call, std::string_view text) {
  // The whole text still passes through the capped tail. Without a final newline its last line is
  // left partial, so it is completed and counted here: "a\nb" gives two lines. The check against
  // SIZE_MAX keeps the count from wrapping to 0.
  dovek_tui::tail::OutputTail output;
  dovek_tui::tail::append_capped(output, text);
  if (output.partial) {
    dovek_tui::tail::push_completed_line(output);
    if (output.line_count < SIZE_MAX) ++output.line_count;
    output.partial = false;
  }
  const auto* surface = call.find("surface");
  const auto* name = call.find("name");
  const auto* arguments = call.find("arguments");
  const auto* success = call.find("success");
  auto cell = dovek_tui::completed_tool::summary_lines(
      static_cast<dovek_tui::tool_cell::ToolSurface>(
          surface && surface->type() == dovek_formats::json::Type::U64 ? surface->as_u64() : 1),
      name && name->is_string() ? std::string_view(name->as_string()) : std::string_view(),
      arguments ? *arguments : dovek_formats::json::Value(), output, nullptr,
      success && success->is_bool() && success->as_bool());
  return cell.pager_lines ? std::move(*cell.pager_lines) : std::move(cell.lines);
}

}  // namespace

}  // namespace dovek_chat::app::turn

namespace dovek_chat::app::drawing {

// An entry waiting for `call_id` is redrawn in place. If there is none but the call is still open
// in the tail, the text is kept until its entry exists; otherwise it is dropped.
void drawing::ConversationView::whole_tool_result(const std::string& call_id, std::string_view text) {
  const auto& entries = pager_replacements_.entries();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const dovek_tui::transcript::PagerReplacement& e) {
    const auto* id = turn::awaited_call(e);
    return id && *id == call_id;
  });
  if (it == entries.end()) {
    const auto& open = tail_.open_tools();
    if (std::any_of(open.begin(), open.end(), [&](const dovek_tui::tail::OpenTool& t) { return t.call_id == call_id; }))
      early_whole_results_.insert_or_assign(call_id, std::string(text));
    return;
  }
  auto entry = *it;
  // Without its call_id the entry no longer waits, so a second text for the same call finds
  // nothing to replace.
  entry.whole_result->as_object().erase("call_id");
  auto lines = turn::redrawn(*entry.whole_result, text);
  // Keeps the blank line that set the old cell apart.
  if (!entry.lines.empty() && entry.lines.front().spans.empty()) lines.insert(lines.begin(), Line{});
  entry.lines = std::move(lines);
  pager_replacements_.replace(static_cast<size_t>(it - entries.begin()), std::move(entry));
}

// Call it once `entry` is among the pager replacements: whole_tool_result searches there and would
// otherwise store the text again or drop it.
void drawing::ConversationView::show_early_whole_result(const dovek_tui::transcript::PagerReplacement& entry) {
  const auto* awaited = turn::awaited_call(entry);
  if (!awaited) return;
  auto it = early_whole_results_.find(*awaited);
  if (it == early_whole_results_.end()) return;
  // Both are taken out before the erase, which destroys the map's key and value.
  const std::string id = it->first;
  const std::string text = std::move(it->second);
  early_whole_results_.erase(it);
  whole_tool_result(id, text);
}

}  // namespace dovek_chat::app::drawing
