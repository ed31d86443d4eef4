#pragma once

// The "@" popup: the workspace listing filtered by the typed query, nine rows at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dovek-chat/app/mention/search.h"
#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_chat::app::mention::popup {

inline constexpr size_t kVisibleRows = 9;

class MentionPopup {
 public:
  // Until the walk delivers, the popup says it is searching.
  void set_entries(std::vector<search::Entry> entries);
  void set_query(std::string query);
  void refilter();
  void render(dovek_tui::custom_terminal::buffer::Rect area, dovek_tui::custom_terminal::buffer::Buffer& buf) const;

  void select_previous();
  void select_next();
  std::optional<search::Match> selected_match() const;

  size_t match_count() const { return matches_.size(); }
  search::Match match(size_t i) const;
  const std::string& query() const { return query_; }
  size_t selected() const { return selected_; }
  size_t scroll() const { return scroll_; }
  bool searching() const { return searching_; }

 private:
  void clamp();

  std::vector<search::Entry> entries_;
  std::vector<search::Ranked> matches_;  // indices into entries_, so refiltering copies no paths
  std::string query_;
  size_t selected_ = 0;
  size_t scroll_ = 0;
  bool searching_ = true;
};

}  // namespace dovek_chat::app::mention::popup
