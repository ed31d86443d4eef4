#pragma once

// The pickers opened over the composer: the model picker (narrowed by typing), the reasoning
// effort picker of one model and the skill picker. Each holds a selection view and the data
// behind its rows; the picker host moves the selection and acts on the chosen entry.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/display/settings.h"
#include "dovek-tui/selection_view.h"

namespace dovek_tui::model_picker {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Rect;

struct CatalogueModel {
  std::string id;
  std::string provider;
  std::string display_name;
  std::string description;
  std::vector<std::string> efforts;  // supported effort names, in the model's order
  std::optional<std::string> default_effort;
};

// The key that identifies a model against the session's: the id for "velmora", else
// "provider/id".
std::string model_key(std::string_view provider, std::string_view id);

class ModelPicker {
 public:
  static ModelPicker ready(std::vector<CatalogueModel> catalogue, std::string_view current_key);

  // Whether the key edited the query (the host moves, confirms and dismisses with the others).
  bool handle_search_key(const custom_terminal::input::Key& key);
  // Pasted text: its characters but the controls.
  void append_query(std::string_view text);
  void render(const Rect& area, Buffer& buffer) const;

  // The catalogue index of the selected row, none when nothing matches.
  std::optional<size_t> selected_model() const;
  selection_view::SelectionView& view() { return view_; }
  const selection_view::SelectionView& view() const { return view_; }
  const std::vector<size_t>& matches() const { return matches_; }
  const std::vector<CatalogueModel>& catalogue() const { return catalogue_; }
  const std::string& query() const { return query_; }

 private:
  void refilter(std::optional<size_t> keep);

  bool current_found_ = false;
  size_t current_index_ = 0;
  selection_view::SelectionView view_;
  std::vector<CatalogueModel> catalogue_;
  std::vector<size_t> matches_;
  std::string query_;
};

}  // namespace dovek_tui::model_picker

namespace dovek_tui::effort_picker {

// The item label of an effort level, 1 "none" to 7 "max".
std::string_view effort_label(dovek_tui::display::settings::Effort level);

struct EffortPicker {
  selection_view::SelectionView view;
  std::string model_id;
  std::vector<dovek_tui::display::settings::Effort> levels;

  // None when fewer than two of the model's effort names are levels.
  static std::optional<EffortPicker> for_model(const model_picker::CatalogueModel& model,
                                               std::optional<dovek_tui::display::settings::Effort> current);
};

}  // namespace dovek_tui::effort_picker

namespace dovek_tui::skills_picker {

// A skill as the picker lists it; `path` and `body` are kept for the host.
struct Skill {
  std::string name;
  std::string description;
  std::string path;
  std::string body;
};

struct SkillsPicker {
  selection_view::SelectionView view;
  std::vector<Skill> skills;

  explicit SkillsPicker(std::vector<Skill> skills);
};

}  // namespace dovek_tui::skills_picker
