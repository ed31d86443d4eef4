#include "dovek-tui/status_line/fit.h"

#include <algorithm>
#include <cstdio>

#include "dovek-tui/style.h"
#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"
#include "text/utf8.h"

namespace dovek_tui::status_line::layout {

using custom_terminal::buffer::Color;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rgb;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;

namespace {

bool light() { return theme::theme() == theme::Theme::Light; }
Style grey() { return Style{.fg = light() ? Color{Rgb{108, 108, 108}} : Color{Rgb{128, 128, 128}}}; }
Span separator() {
  return Span{.text = " \u00b7 ", .style = Style{.fg = light() ? Color{Rgb{176, 176, 176}} : Color{Rgb{80, 80, 80}}}};
}

size_t spans_width(const std::vector<Span>& spans) {
  size_t n = 0;
  for (const auto& s : spans) n += text::display_width(s.text);
  return n;
}

// One step of path shortening; false when no item can be shortened.
bool shorten_path(std::vector<StatusItem>& items) {
  for (auto& item : items) {
    auto& seg = item.segments;
    if (seg.size() < 2) continue;
    if (seg[1] != "\u2026") {
      seg[1] = "\u2026";
      return true;
    }
    if (seg.size() > 2) {
      seg.erase(seg.begin() + 2);
      return true;
    }
  }
  return false;
}

bool drop_item(std::vector<StatusItem>& items) {
  using I = StatusLineItem;
  static constexpr I kOrder[] = {I::TotalInputTokens, I::TotalOutputTokens, I::ContextWindowSize, I::UsedTokens,
                                 I::TaskProgress,     I::PullRequest,       I::ProjectName,       I::GitBranch,
                                 I::SessionCost,      I::ContextUsed,       I::ContextRemaining,  I::Reasoning};
  for (I kind : kOrder) {
    for (size_t i = items.size(); i-- > 0;) {
      if (items[i].kind == kind) {
        items.erase(items.begin() + static_cast<ptrdiff_t>(i));
        return true;
      }
    }
  }
  return false;
}

bool drop_detail(std::vector<StatusItem>& items) {
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i].detail) {
      items[i].detail.reset();
      return true;
    }
  }
  return false;
}

}  // namespace

std::string format_count(uint64_t n) {
  if (n < 1000) return std::to_string(n);
  double div = 1e3;
  const char* suffix = "K";
  if (n > 999'999'999'999ULL) div = 1e12, suffix = "T";
  else if (n >= 1'000'000'000ULL) div = 1e9, suffix = "B";
  else if (n >= 1'000'000ULL) div = 1e6, suffix = "M";
  double v = static_cast<double>(n) / div;
  char buf[64];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.2f" : v < 100 ? "%.1f" : "%.0f", v);
  std::string out = buf;
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out + suffix;
}

std::string clean_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out.push_back(' ');
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::vector<Span> item_spans(const StatusItem& item) {
  std::vector<Span> spans;
  if (!item.segments.empty()) {
    std::string prefix;
    for (const auto& s : item.segments) prefix += s + "/";
    spans.push_back(Span{.text = std::move(prefix), .style = grey()});
  }
  spans.push_back(Span{.text = item.text, .style = item.style});
  if (item.detail) spans.push_back(Span{.text = " " + *item.detail, .style = grey()});
  return spans;
}

Line line_of_items(const std::vector<StatusItem>& items) {
  Line line;
  for (const auto& item : items) {
    if (!line.spans.empty()) line.spans.push_back(separator());
    auto spans = item_spans(item);
    line.spans.insert(line.spans.end(), std::make_move_iterator(spans.begin()), std::make_move_iterator(spans.end()));
  }
  return line;
}

size_t line_width(const Line& line) { return spans_width(line.spans); }

FittedLine fit_line(const std::vector<StatusItem>& original, uint16_t width) {
  std::vector<StatusItem> items = original;
  Line line = line_of_items(items);
  while (line_width(line) > width) {
    if (!shorten_path(items) && !drop_item(items) && !drop_detail(items)) break;
    line = line_of_items(items);
  }
  FittedLine out;
  size_t col = 0;
  const size_t sep = text::display_width(separator().text);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) col += sep;
    auto spans = item_spans(items[i]);
    size_t prefix = items[i].segments.empty() ? 0 : text::display_width(spans.front().text);
    size_t main = text::display_width(items[i].text);
    if (items[i].link)
      out.links.push_back(StatusLineLink{.url = *items[i].link,
                                         .start = static_cast<uint16_t>(std::min<size_t>(col + prefix, UINT16_MAX)),
                                         .width = static_cast<uint16_t>(std::min<size_t>(main, UINT16_MAX))});
    col += spans_width(spans);
  }
  size_t uncut = line_width(line);
  out.line = style::truncate_line(line, width);
  size_t cut = line_width(out.line);
  if (cut < uncut) {
    size_t room = cut == 0 ? 0 : cut - 1;
    std::erase_if(out.links, [&](const StatusLineLink& l) { return size_t{l.start} + l.width > room; });
  }
  return out;
}

}  // namespace dovek_tui::status_line::layout
