#include "dovek-tui/startup_banner.h"

#include <algorithm>

#include "dovek-tui/custom_terminal/url_like.h"
#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"
#include "text/utf8.h"

namespace dovek_tui::startup_banner {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Color;
using custom_terminal::buffer::Named;
using custom_terminal::buffer::Rgb;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;

constexpr std::string_view kProduct = "Velmora Dovek ";

bool banner_light() { return theme::theme() == theme::Theme::Light; }
Color banner_accent() { return banner_light() ? Rgb{47, 127, 179} : Rgb{101, 173, 219}; }
Color banner_muted() { return banner_light() ? Rgb{89, 89, 89} : Rgb{166, 166, 166}; }
Color banner_bright() { return banner_light() ? Rgb{38, 38, 38} : Rgb{237, 237, 237}; }

Span span(std::string text, const Style& style) { return Span{.text = std::move(text), .style = style}; }

}  // namespace

bool StartupBanner::set_context(ContextSources sources) {
  context = std::move(sources);
  return std::exchange(context_pending, false);
}

std::vector<Line> StartupBanner::context_lines(uint16_t width) const {
  std::vector<Line> out;
  if (!context || width == 0 || context->labels.empty()) return out;
  std::string joined;
  for (size_t i = 0; i < context->labels.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += context->labels[i];
  }
  if (context->truncated) joined += " [context truncated]";
  const Style style{.fg = theme::palette().grey};
  for (auto& l : custom_terminal::wrapping::wrap_with_indent("[Context]", width, 1))
    out.push_back(Line({span(std::move(l), style)}));
  for (auto& l : custom_terminal::wrapping::wrap_with_indent(joined, width, 2))
    out.push_back(Line({span(std::move(l), style)}));
  return out;
}

void StartupBanner::set_warning_row_enabled(std::string_view key, std::string_view value, bool on) {
  if (!on) {
    std::erase_if(rows, [&](const StartupBannerRow& r) { return r.label == key; });
    return;
  }
  auto it = std::find_if(rows.begin(), rows.end(), [&](const StartupBannerRow& r) { return r.label == key; });
  if (it == rows.end()) {
    rows.push_back(StartupBannerRow{.label = std::string(key), .value = std::string(value), .kind = 1});
    return;
  }
  it->value = value;
  it->kind = 1;
}

std::string fit_width(std::string_view text, size_t limit) {
  if (dovek_tui::text::display_width(text) <= limit) return std::string(text);
  if (limit == 0) return {};
  if (limit <= 3) return std::string(limit, '.');
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    const auto d = dovek_text::decode(text, i);
    const size_t w = static_cast<size_t>(std::max(0, dovek_tui::text::char_width(d.c)));
    if (used + w > limit - 3) break;
    out.append(text.substr(i, d.len));
    used += w;
    i += d.len;
  }
  return out + "...";
}

std::pair<std::string, std::string> fit_row(std::string_view label, std::string_view value, size_t limit) {
  std::string label_text = std::string(label) + ": ";
  const size_t w = dovek_tui::text::display_width(label_text);
  if (w < limit) return {std::move(label_text), fit_width(value, limit - w)};
  return {fit_width(label_text, limit), {}};
}

std::vector<Line> render_lines_startup(const StartupBanner& banner, uint16_t width) {
  const size_t limit = width == 0 ? 0 : width - 1u;
  const Style muted_style{.fg = banner_muted()};
  std::vector<Line> out;
  const std::string title = fit_width(std::string(kProduct) + "v" + banner.version, limit);
  const size_t cut = std::min(title.size(), kProduct.size());
  Line head({span(title.substr(0, cut), Style{.fg = banner_accent(), .add = modifier::kBold})});
  if (cut < title.size()) head.spans.push_back(span(title.substr(cut), muted_style));
  out.push_back(std::move(head));
  if (banner.model) {
    std::string model = banner.model->first + " with " + banner.model->second + " effort";
    if (banner.model_detail) model += " \u00b7 " + *banner.model_detail;
    out.push_back(Line({span(fit_width(model, limit), muted_style)}));
  }
  if (banner.note_line) out.push_back(Line({span(fit_width(*banner.note_line, limit), muted_style)}));
  for (const auto& row : banner.rows) {
    auto [label, value] = fit_row(row.label, row.value, limit);
    if (row.kind == 0)
      out.push_back(Line({span(std::move(label), muted_style), span(std::move(value), Style{.fg = banner_bright()})}));
    else if (row.kind == 1) out.push_back(Line({span(label + value, Style{.fg = Color{Named::Yellow}})}));
    else out.push_back(Line({span(label + value, Style{.fg = Color{Named::Red}, .add = modifier::kBold})}));
  }
  if (banner.tip) {
    out.push_back(Line());
    auto [label, value] = fit_row("Tip", *banner.tip, limit);
    out.push_back(Line({span(std::move(label), Style{.fg = banner_muted(), .add = modifier::kBold}),
                        span(std::move(value), muted_style)}));
  }
  if (width != 0) {
    for (auto& l : out) {
      const bool empty = std::all_of(l.spans.begin(), l.spans.end(), [](const Span& s) { return s.text.empty(); });
      if (!empty) l.spans.insert(l.spans.begin(), Span{.text = " ", .style = {}});
    }
  }
  auto context = banner.context_lines(width);
  out.insert(out.end(), std::make_move_iterator(context.begin()), std::make_move_iterator(context.end()));
  return out;
}

}  // namespace dovek_tui::startup_banner
