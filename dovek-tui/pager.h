#pragma once

// The full-screen read-only viewer: scrolls pre-rendered lines, jumps between the user's
// messages and searches incrementally, ignoring ASCII case.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_tui::pager {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;
using custom_terminal::buffer::Span;

// The lines [start, end) of one user message.
struct UserMessageAnchor {
  size_t start = 0, end = 0;
  std::string text{};  // the message as submitted
  std::string id{};
  friend bool operator==(const UserMessageAnchor&, const UserMessageAnchor&) = default;
};

// The display lines [start, end) that stand for one shortened cell's whole text.
struct ReplacementRange {
  size_t start = 0, end = 0;
  friend bool operator==(const ReplacementRange&, const ReplacementRange&) = default;
};

namespace search {
// A match: its line and the byte range in that line's plain text.
struct SearchMatch {
  size_t line = 0;
  size_t start = 0, end = 0;
  friend bool operator==(const SearchMatch&, const SearchMatch&) = default;
};
// A highlighted byte range of one line and the match it belongs to.
struct LineSearchRange {
  size_t start = 0, end = 0;
  size_t match = 0;
  friend bool operator==(const LineSearchRange&, const LineSearchRange&) = default;
};
}  // namespace search

class Pager {
 public:
  Pager(std::vector<Line> lines, std::vector<UserMessageAnchor> anchors, std::vector<Span> footer,
        std::optional<std::string> side_label);

  // The ranges ←/→ cycle through while no user message is selected; the last one is current.
  void set_replacements(std::vector<ReplacementRange> ranges);

  // True when the pager wants to close.
  bool handle_key(const custom_terminal::input::Key& key);
  // Draws the pager and takes the area's content height as the page.
  void render(const Rect& area, Buffer& buffer);
  // The two halves of `render`: the area's content height taken as the page, and the drawing.
  void fit(const Rect& area);
  void draw(const Rect& area, Buffer& buffer) const;

  size_t scroll() const { return scroll_; }
  uint16_t page() const { return page_; }
  size_t max_scroll() const;
  const std::optional<size_t>& anchor() const { return anchor_; }
  const std::string& query() const { return query_; }
  bool typing() const { return typing_; }
  const std::vector<search::SearchMatch>& matches() const { return matches_; }
  const std::optional<size_t>& current() const { return current_; }
  const std::optional<size_t>& current_replacement() const { return current_replacement_; }

 private:
  void set_scroll(long long s);
  void bring_into_view(size_t start, size_t end);
  void research();
  void select(size_t match);
  size_t first_match_at_or_below_scroll() const;
  size_t page_or_one() const { return page_ > 0 ? page_ : 1; }

  std::vector<Line> lines_;
  size_t scroll_ = 0;
  uint16_t page_ = 0;
  std::vector<UserMessageAnchor> anchors_;
  std::optional<size_t> anchor_;
  std::vector<Span> footer_;
  std::optional<std::string> side_label_;
  std::string query_;
  bool typing_ = false;
  std::vector<search::SearchMatch> matches_;
  std::map<size_t, std::vector<search::LineSearchRange>> line_ranges_;
  std::optional<size_t> current_;
  std::vector<ReplacementRange> replacements_;
  std::optional<size_t> current_replacement_;
};

}  // namespace dovek_tui::pager
