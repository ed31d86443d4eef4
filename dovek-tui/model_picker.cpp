/*
 * Turns catalogue, effort and skill data into rows of a selection view. In the model picker every
 * change of the query ends in refilter, which rebuilds matches_ and the view's items in the same
 * order, so a selected row leads back to a catalogue index through matches_. The effort and skill
 * pickers fill their rows once, in the order of levels and skills, so there the row number indexes
 * the data directly.
 */
#include "dovek-tui/model_picker.h"

#include <algorithm>
#include <variant>

#include "dovek-tui/display/single_line.h"
#include "dovek-tui/theme.h"
#include "text/ascii.h"
#include "text/unicode_class.h"
#include "text/utf8.h"

namespace dovek_tui::model_picker {

namespace {

namespace input = custom_terminal::input;
using custom_terminal::buffer::Style;

constexpr std::string_view kTitle = "Select Model";

// Any provider but "velmora" falls under the Ollama label, though model_key still uses the
// provider's own name: "local" is headed "Ollama" and keyed "local/llama".
std::string_view provider_label(std::string_view provider) { return provider == "velmora" ? "Velmora" : "Ollama"; }

}  // namespace

std::string model_key(std::string_view provider, std::string_view id) {
  if (provider == "velmora") return std::string(id);
  return std::string(provider) + "/" + std::string(id);
}

ModelPicker ModelPicker::ready(std::vector<CatalogueModel> catalogue, std::string_view current_key) {
  ModelPicker p;
  p.catalogue_ = std::move(catalogue);
  // With duplicate keys the first entry becomes the current one.
  for (size_t i = 0; i < p.catalogue_.size(); ++i)
    if (model_key(p.catalogue_[i].provider, p.catalogue_[i].id) == current_key) {
      p.current_found_ = true;
      p.current_index_ = i;
      break;
    }
  p.view_.title = std::string(kTitle);
  p.view_.boxed = true;
  p.refilter(p.current_found_ ? std::optional<size_t>(p.current_index_) : std::nullopt);
  return p;
}

// After a filter that matches nothing, view_.selected is 0 and matches_ is empty, so the bounds
// check is what yields none.
std::optional<size_t> ModelPicker::selected_model() const {
  if (view_.selected < matches_.size()) return matches_[view_.selected];
  return std::nullopt;
}

// `keep` is a catalogue index, not a row, because rows shift as the filter changes: with matches
// {1, 2}, keeping 2 selects row 1.
void ModelPicker::refilter(std::optional<size_t> keep) {
  if (catalogue_.empty()) view_.title = "No Supported Curated Models";
  else if (query_.empty()) view_.title = std::string(kTitle) + " \u00b7 type to filter";
  else view_.title = std::string(kTitle) + " \u00b7 filter: " + query_;
  // Labels are people's text: lower-cased in full, not only their ASCII letters.
  const std::string q = dovek_text::lower_full(query_);
  matches_.clear();
  // An empty query is found at position 0 of any string, so it keeps the whole catalogue.
  for (size_t i = 0; i < catalogue_.size(); ++i) {
    const auto& m = catalogue_[i];
    if (dovek_text::lower_full(m.display_name).find(q) != std::string::npos ||
        dovek_text::lower_full(model_key(m.provider, m.id)).find(q) != std::string::npos)
      matches_.push_back(i);
  }
  view_.items.clear();
  // Views a string literal from provider_label, so it stays valid from one pass to the next.
  std::string_view previous;
  // A header goes on a row whose label differs from the row above. The catalogue order is kept, so
  // a provider that comes back after another gets its header again.
  for (size_t i : matches_) {
    const auto& m = catalogue_[i];
    const auto label = provider_label(m.provider);
    view_.items.push_back(selection_view::SelectionItem{
        .label = m.display_name,
        .description = m.description,
        .header = view_.items.empty() || label != previous ? std::optional<std::string_view>(label) : std::nullopt,
        .current = current_found_ && i == current_index_});
    previous = label;
  }
  // A kept model that the filter has dropped leaves the selection on the first row.
  view_.selected = 0;
  if (keep)
    if (auto it = std::find(matches_.begin(), matches_.end(), *keep); it != matches_.end())
      view_.selected = static_cast<size_t>(it - matches_.begin());
}

bool ModelPicker::handle_search_key(const input::Key& key) {
  // Read before refilter clears matches_, through which the selected row is resolved.
  const auto keep = selected_model();
  if (key.code == input::KeyCode::Char) {
    const bool ctrl = key.modifiers & input::mods::kCtrl;
    // The modifiers must equal Ctrl exactly; Ctrl+Alt+U falls through to the test below and is
    // left to the host.
    if (ctrl && key.modifiers == input::mods::kCtrl && (key.ch == U'u' || key.ch == U'U')) {
      query_.clear();
      refilter(keep);
      return true;
    }
    if (key.modifiers & (input::mods::kCtrl | input::mods::kAlt | input::mods::kSuper)) return false;
    dovek_text::append_utf8(query_, key.ch);
    refilter(keep);
    return true;
  }
  if (key.code == input::KeyCode::Backspace) {
    if (!query_.empty()) query_.resize(dovek_text::floor_char_boundary(query_, query_.size() - 1));
    refilter(keep);
    return true;
  }
  return false;
}

void ModelPicker::append_query(std::string_view text) {
  const auto keep = selected_model();
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    i += d.len;
    if (!dovek_tui::display::is_control_char(d.c)) dovek_text::append_utf8(query_, d.c);
  }
  // Filters once for the whole paste, not once per character.
  refilter(keep);
}

void ModelPicker::render(const Rect& area, Buffer& buffer) const {
  view_.render(area, buffer);
  // The width test keeps width - 2u above zero, and the text goes one cell in from the left and
  // top, inside the box.
  if (matches_.empty() && !query_.empty() && area.height >= 4 && area.width > 2)
    buffer.set_stringn(static_cast<uint16_t>(area.x + 1), static_cast<uint16_t>(area.y + 1),
                       "  No models match \u201c" + query_ + "\u201d", area.width - 2u,
                       Style{.fg = theme::palette().grey});
}

}  // namespace dovek_tui::model_picker

namespace dovek_tui::effort_picker {

std::string_view effort_label(dovek_tui::display::settings::Effort level) {
  static constexpr std::string_view kLabels[] = {"unspecified", "none", "minimal", "low",
                                                 "medium",      "high", "xhigh",   "max"};
  // The range is checked before the number indexes kLabels; a number outside 0 to 7 reads the same
  // as 0.
  const int32_t n = dovek_protocol::v1::number(level);
  return n >= 0 && n <= 7 ? kLabels[n] : "unspecified";
}

std::optional<EffortPicker> EffortPicker::for_model(const model_picker::CatalogueModel& model,
                                                    std::optional<dovek_tui::display::settings::Effort> current) {
  using dovek_tui::display::settings::Effort;
  EffortPicker p;
  // Names that don't parse are skipped, so levels may be shorter than model.efforts.
  for (const auto& name : model.efforts)
    if (auto parsed = dovek_tui::display::settings::parse_effort(name); std::holds_alternative<Effort>(parsed))
      p.levels.push_back(std::get<Effort>(parsed));
  // Also guarantees that levels.size() - 1 below can't wrap.
  if (p.levels.size() < 2) return std::nullopt;
  std::optional<Effort> fallback;
  // A default that is missing or doesn't parse leaves fallback empty, and an empty optional equals
  // no level, so no row is marked "(default)".
  if (model.default_effort)
    if (auto parsed = dovek_tui::display::settings::parse_effort(*model.default_effort);
        std::holds_alternative<Effort>(parsed))
      fallback = std::get<Effort>(parsed);
  p.model_id = model.id;
  p.view.title = "Select Reasoning Effort";
  p.view.boxed = true;
  p.view.numbered = true;
  for (Effort level : p.levels)
    p.view.items.push_back(selection_view::SelectionItem{.label = std::string(effort_label(level)),
                                                         .description = level == fallback ? "(default)" : "",
                                                         .header = {},
                                                         .current = level == current});
  auto position = [&](std::optional<Effort> level) -> std::optional<size_t> {
    if (!level) return std::nullopt;
    auto it = std::find(p.levels.begin(), p.levels.end(), *level);
    if (it == p.levels.end()) return std::nullopt;
    return static_cast<size_t>(it - p.levels.begin());
  };
  // The current level wins, then the default, then row 0. For {low, high} with default high and no
  // current level, this selects row 1.
  p.view.selected = std::min(position(current).value_or(position(fallback).value_or(0)), p.levels.size() - 1);
  return p;
}

}  // namespace dovek_tui::effort_picker

namespace dovek_tui::skills_picker {

SkillsPicker::SkillsPicker(std::vector<Skill> list) : skills(std::move(list)) {
  view.title = "Select Skill";
  view.boxed = true;
  view.numbered = true;
  // Reads the member, since `list` has already been moved from.
  for (const auto& s : skills)
    view.items.push_back(
        selection_view::SelectionItem{.label = s.name, .description = s.description, .header = {}, .current = false});
}

}  // namespace dovek_tui::skills_picker
