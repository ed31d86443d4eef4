#pragma once

// The approval overlay: a bordered box with what a running turn asks leave to do, a short list of
// options and a key hint. Its answer is a PromptChoice; the core sends it through the request's
// reply channel.
//
// Every text of the request comes from the model or an outside agent. Control characters in it
// are shown as visible symbols instead of being dropped, so an escape sequence can neither hide
// nor disguise a part of the command, folder or input that the person approves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/selection_view.h"

namespace dovek_tui::approval::overlay {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;

enum class PromptChoice : uint8_t { Accept = 0, Decline = 1 };

// What a key press asks of the core: nothing, or this answer (and, for Ctrl-C, also cancelling
// the running turn).
struct Answer {
  PromptChoice choice;
  bool cancel_turn = false;
  friend bool operator==(const Answer&, const Answer&) = default;
};

inline constexpr size_t kMaxVisibleRows = 10;

// The text with each control character but the line feed made visible: C0 as its control
// picture (U+2400 block), DEL as U+2421, C1 as U+FFFD. Ill-formed UTF-8 becomes U+FFFD.
std::string visible_controls(std::string_view text, bool keep_line_feeds);

class ApprovalOverlay {
 public:
  // `width` is the width of the whole box: the terminal's width less 2. The text is wrapped to
  // width - 4 (the borders and a column of margin on each side), or to `width` below 4.
  ApprovalOverlay(dovek_protocol::v1::ApprovalRequest request, uint16_t width);

  // The same request laid out for another width, with the same option selected and the prompt
  // back at its first line.
  ApprovalOverlay rebuilt(uint16_t width) const;

  void render(const Rect& area, Buffer& buffer) const;
  std::optional<Answer> handle_key(const custom_terminal::input::Key& key);

  uint16_t height() const { return height_; }
  uint16_t width() const { return width_; }
  size_t scroll() const { return scroll_; }
  size_t selected() const { return options_.selected; }
  const std::vector<Line>& lines() const { return lines_; }
  const selection_view::SelectionView& options() const { return options_; }
  const std::vector<PromptChoice>& choices() const { return choices_; }
  uint16_t visible_rows() const { return visible_rows_; }

 private:
  std::vector<Line> lines_;
  selection_view::SelectionView options_;
  std::vector<PromptChoice> choices_;
  dovek_protocol::v1::ApprovalRequest request_;
  size_t scroll_ = 0;
  uint16_t width_ = 0;
  uint16_t visible_rows_ = 0;
  uint16_t height_ = 0;
};

}  // namespace dovek_tui::approval::overlay
