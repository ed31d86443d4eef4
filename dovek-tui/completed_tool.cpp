/*
 * Builds the cell of a finished tool call in up to two forms. A shell command that has a title
 * becomes a command cell at once. For other calls the output lines are joined, split into entries
 * and reduced to what the compact form should show, which depends on the tool and on its success.
 * A second, full form is built for the browser surface or when the compact one leaves something
 * out, and both then go to the shared shortening step with the total line count.
 */
#include "dovek-tui/completed_tool.h"

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/display/patch.h"
#include "dovek-tui/display/tool_calls.h"
#include "dovek-tui/stage/text.h"
#include "dovek-tui/style.h"
#include "dovek-tui/tool_cell/output.h"

namespace dovek_tui::completed_tool {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
using dovek_formats::json::Value;

// Items of a web call shown before the rest fold into one row: five queries give three rows and
// "+2 more".
constexpr size_t kShownItems = 3;

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_web_tool(std::string_view name) { return name == "web_search" || name == "web_fetch" || name == "web_run"; }

// The list under `list_key` (its string elements), else the single string under `single_key`.
std::vector<std::string> list_or_single(const Value& arguments, std::string_view list_key,
                                        std::string_view single_key) {
  std::vector<std::string> out;
  if (!arguments.is_object()) return out;
  if (const auto* list = arguments.find(list_key); list != nullptr && list->is_array())
    for (const auto& v : list->as_array())
      if (v.is_string()) out.push_back(v.as_string());
  if (out.empty())
    if (const auto* one = arguments.find(single_key); one != nullptr && one->is_string())
      out.push_back(one->as_string());
  return out;
}

// For other web tools the operation lists are read, with shopping_query, image_query and time
// besides the keys of the one-argument argument_items. Only when they yield nothing does the
// single url count.
std::vector<std::string> web_items(std::string_view name, const Value& arguments) {
  if (name == "web_search") return list_or_single(arguments, "queries", "query");
  if (name == "web_fetch") return list_or_single(arguments, "urls", "url");
  auto ops = argument_items(arguments, {"search_query", "news_query", "literature_search_query", "open", "click",
                                        "find", "finance", "places_query", "shopping_query", "image_query", "time"});
  if (ops.empty()) return list_or_single(arguments, "", "url");
  return ops;
}

// Empty when the text is no JSON object with a string output_path. The compact cell then shows its
// title alone, and the raw text is left to the pager.
std::vector<std::string> saved_image(const std::string& text) {
  auto parsed = dovek_formats::json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  const auto* path = parsed->find("output_path");
  if (path == nullptr || !path->is_string()) return {};
  return {"Saved image: " + path->as_string()};
}

}  // namespace

std::vector<std::string> argument_items(const Value& arguments) {
  return argument_items(arguments, {"search_query", "news_query", "literature_search_query", "open", "click", "find",
                                    "finance", "places_query"});
}

std::vector<std::string> argument_items(const Value& arguments, std::initializer_list<std::string_view> keys) {
  static constexpr std::string_view kItemKeys[] = {"q", "utc_offset", "ticker", "ref_id"};
  std::vector<std::string> out;
  if (!arguments.is_object()) return out;
  for (auto key : keys) {
    const auto* list = arguments.find(key);
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& element : list->as_array()) {
      if (!element.is_object()) continue;
      for (auto item_key : kItemKeys) {
        const auto* v = element.find(item_key);
        if (v == nullptr) continue;
        if (v->is_string()) out.push_back(v->as_string());
        // The first key present ends the search even when its value is no string:
        // {"q":1,"ref_id":"a"} adds nothing.
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> output_entries(std::string_view name, std::string_view text) {
  std::vector<std::string> out;
  // Without this return the loop would give one empty entry for empty output.
  if (text.empty()) return out;
  const bool patch = name == "apply_patch";
  for (size_t pos = 0;;) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A body row on the very first line has no header to join, so it becomes an entry of its own.
    if (patch && !out.empty() && dovek_tui::display::patch::looks_like_body_row(line)) {
      out.back() += '\n';
      out.back() += line;
    } else {
      out.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

tool_cell::TruncatedCell summary_lines(tool_cell::ToolSurface surface, std::string_view name, const Value& arguments,
                                       const tail::OutputTail& output, const dovek_protocol::v1::ShellCommand* shell,
                                       bool succeeded) {
  // The effective name and arguments drive the choices below, while the renderer is still given
  // the call as it was passed in.
  const auto call = dovek_tui::display::tool_calls::effective_tool_call(name, arguments);
  const std::string effective(call.name);
  const Value& args = *call.arguments;
  const auto lines = output.lines();
  // An unfinished last line counts as a line. The hidden suffix is taken off with a floor of zero,
  // since the unsigned subtraction would wrap: 10 lines and a partial one with 3 hidden give 8.
  size_t total = output.line_count + (output.partial ? 1 : 0);
  total = total > output.hidden_suffix ? total - output.hidden_suffix : 0;

  if (shell != nullptr) {
    if (auto title = dovek_tui::display::tool_calls::shell_command_title(*shell, effective))
      return tool_cell::truncated_output_hint(tool_cell::output_lines(shell->command, lines, title->ok, title->title),
                                              std::nullopt, total);
  }

  const std::string text = joined_lines(lines);
  const auto full = output_entries(effective, text);
  // What the compact cell shows of the output: the saved path for a successful image, nothing for
  // a successful read, and the full entries otherwise, so a failed call keeps its error text.
  std::vector<std::string> detail;
  if (effective == "image_gen" && succeeded) detail = saved_image(text);
  else if (!(tool_cell::is_read_shape(effective) && succeeded)) detail = full;

  // A failed web call is not treated as one here: it shows its output, where the error is, instead
  // of its queries or URLs.
  const bool web = is_web_tool(effective) && succeeded;
  std::vector<Line> compact;
  if (web) {
    compact = tool_cell::render_tool_cell_for_surface(surface, name, arguments, {}, true);
    const auto items = web_items(effective, args);
    const Style dim{.add = modifier::kDim};
    for (size_t i = 0; i < items.size() && i < kShownItems; ++i) {
      // Control characters are replaced before the cut, so the width is measured on the text as
      // shown. The quotes of a search come afterwards and are not part of the 160 columns.
      std::string item = style::truncate_to_width(stage::replace_control_chars(items[i]), 160);
      if (effective == "web_search") item = "\"" + item + "\"";
      compact.push_back(Line({Span{.text = "  \u2514 ", .style = dim}, Span{.text = std::move(item), .style = dim}}));
    }
    if (items.size() > kShownItems)
      compact.push_back(
          Line({Span{.text = "    ", .style = {}},
                Span{.text = "\u2026 +" + std::to_string(items.size() - kShownItems) + " more", .style = dim}}));
  } else {
    compact = tool_cell::render_tool_cell_for_surface(surface, name, arguments, detail, succeeded);
  }

  // Stays empty when the compact cell was given the full entries. A successful web call gets a
  // pager even without output, because its compact rows list the items and not the result.
  std::optional<std::vector<Line>> pager;
  if (surface == tool_cell::kSurfaceBrowser) {
    std::vector<Line> f;
    if (!compact.empty()) f.push_back(compact.front());
    // The browser's full form takes the lines as they came, under the compact cell's title. Only
    // the first one gets the corner mark.
    for (size_t i = 0; i < lines.size(); ++i)
      f.push_back(tool_cell::output::output_line(i == 0, lines[i], Style{.add = modifier::kDim}));
    pager = std::move(f);
  } else if (!(detail == full && !web)) {
    pager = tool_cell::render_tool_cell_for_surface(surface, name, arguments, full, succeeded);
    // A read's cell never shows its output; the transcript view is where its content is read.
    if (succeeded && surface < tool_cell::kSurfaceBrowser && tool_cell::is_read_shape(effective)) {
      auto block = tool_cell::render_output_block(full);
      pager->insert(pager->end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
    }
  }
  return tool_cell::truncated_output_hint(compact, pager, total);
}

}  // namespace dovek_tui::completed_tool
