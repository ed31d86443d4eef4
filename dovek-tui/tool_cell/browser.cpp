#include "dovek-tui/tool_cell/browser.h"

#include <algorithm>

#include "dovek-tui/display/tool_calls.h"
#include "dovek-tui/style.h"
#include "dovek-tui/tool_cell/cell.h"
#include "dovek-tui/tool_cell/output.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::tool_cell {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Color;
using custom_terminal::buffer::Named;

constexpr size_t kDetailChars = 240;

std::string breaks_as_spaces(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

std::string_view own_name(std::string_view name) {
  if (auto split = dovek_tui::display::tool_calls::split_namespaced(name)) return split->tool;
  return name;
}

std::string plain_action(std::string_view name) {
  if (name.starts_with("browser_")) name.remove_prefix(8);
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

std::string cut(std::string_view s) { return style::truncate_with_ellipsis(s, kDetailChars); }

struct Section {
  std::string heading;
  std::vector<std::string> lines;
};

std::string page_line(const std::string& line) {
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"- Page URL: ", "URL: "},
      {"- Page Title: ", "Title: "},
      {"- Page status: ", "Status: "},
      {"- Console: ", "Console: "},
  };
  for (const auto& [prefix, label] : kPrefixes)
    if (line.starts_with(prefix)) return cut(std::string(label) + line.substr(prefix.size()));
  return cut(line);
}

}  // namespace

std::vector<custom_terminal::buffer::Line> render_browser_cell(std::string_view name,
                                                               const dovek_formats::json::Value& arguments,
                                                               const std::vector<std::string>& output, bool succeeded) {
  using custom_terminal::buffer::Line;
  using custom_terminal::buffer::Span;
  std::vector<Line> out;
  if (succeeded)
    out.push_back(
        Line({status_glyph(true), Span{.text = browser_action_label(name, arguments), .style = accent_bold()}}));
  else
    out.push_back(Line({status_glyph(false), Span{.text = "Browser failed: " + plain_action(own_name(name)),
                                                  .style = Style{.fg = Color{Named::Red}, .add = modifier::kBold}}}));
  const auto details = browser_digest(output);
  for (size_t i = 0; i < details.size(); ++i)
    out.push_back(output::output_line(i == 0, details[i], Style{.add = modifier::kDim}));
  return out;
}

std::string browser_action_label(std::string_view name, const dovek_formats::json::Value& arguments) {
  const std::string_view tool = own_name(name);
  auto with_target = [&](std::initializer_list<std::string_view> keys, std::string_view verb,
                         std::string_view fallback) {
    if (auto t = first_string_arg(arguments, keys)) return std::string(verb) + *t;
    return std::string(fallback);
  };
  if (tool == "browser_navigate") return with_target({"url"}, "Opened ", "Opened browser page");
  if (tool == "browser_navigate_back") return "Went back in browser";
  if (tool == "browser_navigate_forward") return "Went forward in browser";
  if (tool == "browser_reload") return "Reloaded browser page";
  if (tool == "browser_click") return with_target({"element", "ref", "selector"}, "Clicked ", "Clicked in browser");
  if (tool == "browser_type") return "Typed in browser";
  if (tool == "browser_press_key") return with_target({"key"}, "Pressed ", "Pressed browser key");
  if (tool == "browser_fill_form") return "Filled browser form";
  if (tool == "browser_snapshot") return "Captured browser snapshot";
  if (tool == "browser_screenshot" || tool == "browser_take_screenshot") return "Captured browser screenshot";
  if (tool == "browser_evaluate") return "Inspected browser page";
  if (tool == "browser_console_messages") return "Read browser console";
  if (tool == "browser_network_request" || tool == "browser_network_requests") return "Read browser network";
  if (tool == "browser_close") return "Closed browser";
  return "Browser " + plain_action(tool);
}

std::vector<std::string> browser_digest(const std::vector<std::string>& output) {
  std::vector<Section> sections;
  for (const auto& raw : output) {
    std::string line = breaks_as_spaces(raw);
    line.resize(dovek_text::trim_end_white_space(line).size());
    if (line.starts_with("### ")) {
      sections.push_back(
          Section{.heading = std::string(dovek_text::trim_white_space(std::string_view(line).substr(4)))});
    } else if (!sections.empty()) {
      sections.back().lines.push_back(std::move(line));
    }
  }
  std::vector<std::string> details;
  if (sections.empty()) {
    for (const auto& raw : output) details.push_back(breaks_as_spaces(raw));
    return details;
  }
  for (const auto& s : sections) {
    if (s.heading == "Page") {
      for (const auto& l : section_body_lines(s.lines)) details.push_back(page_line(l));
    } else if (s.heading == "Events") {
      for (const auto& l : section_body_lines(s.lines)) {
        std::string_view rest = dovek_text::trim_start_chars(l, " \t");
        if (rest.starts_with("- ")) rest.remove_prefix(2);
        details.push_back(cut("Events: " + std::string(dovek_text::trim_start_chars(rest, " \t"))));
      }
    } else if (s.heading != "Ran Playwright code") {
      auto more = render_section(s.heading, s.lines);
      details.insert(details.end(), more.begin(), more.end());
    }
  }
  return elide_middle(std::move(details), 10, 4);
}

std::optional<std::string> first_string_arg(const dovek_formats::json::Value& arguments,
                                            std::initializer_list<std::string_view> keys) {
  if (!arguments.is_object()) return std::nullopt;
  for (auto key : keys) {
    const auto* v = arguments.find(key);
    if (v == nullptr || !v->is_string() || v->as_string().empty()) continue;
    return style::truncate_with_ellipsis(breaks_as_spaces(v->as_string()), 120);
  }
  return std::nullopt;
}

std::vector<std::string> section_body_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (dovek_text::trim_white_space(l).empty()) continue;
    if (dovek_text::trim_start_chars(l, " \t").starts_with("```")) continue;
    out.emplace_back(dovek_text::trim_end_white_space(l));
  }
  return out;
}

std::vector<std::string> render_section(std::string_view heading, const std::vector<std::string>& lines) {
  const auto body = section_body_lines(lines);
  if (body.empty()) return {};
  for (const auto& l : body) {
    const size_t open = l.find("](");
    if (open == std::string::npos || !l.ends_with(")")) continue;
    const std::string_view target = std::string_view(l).substr(open + 2, l.size() - open - 3);
    return {cut(std::string(heading) + ": " + std::string(target))};
  }
  std::vector<std::string> cut_lines;
  for (const auto& l : body) cut_lines.push_back(cut(l));
  std::vector<std::string> out{std::string(heading) + ":"};
  for (const auto& l : elide_middle(std::move(cut_lines), 6, 2)) out.push_back("  " + l);
  return out;
}

std::vector<std::string> elide_middle(std::vector<std::string> list, size_t head, size_t tail) {
  if (list.size() <= head + tail) return list;
  std::vector<std::string> out(list.begin(), list.begin() + static_cast<ptrdiff_t>(head));
  out.push_back("\u2026 +" + std::to_string(list.size() - head - tail) + " lines");
  out.insert(out.end(), list.end() - static_cast<ptrdiff_t>(tail), list.end());
  return out;
}

}  // namespace dovek_tui::tool_cell
