#pragma once

// One undo step of the composer: a copy of everything an edit can change.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dovek-tui/composer/attachment.h"
#include "dovek-tui/text/wrap.h"

namespace dovek_tui::composer::edit_history {

inline constexpr size_t kUndoLimit = 100;

// Kinds of edit whose runs undo as one step.
enum class EditKind : unsigned char { None, TypingWhitespace, TypingOther, DeleteBackward, DeleteForward };

struct DraftSnapshot {
  std::optional<size_t> history_index;
  std::string buffer;
  std::string saved_draft;
  std::vector<attachment::LocalImageAttachment> attachments;
  std::vector<text::ByteRange> placeholders;
  size_t cursor = 0;
  // The images of the saved draft and their placeholders in it, kept with it while browsing.
  std::vector<attachment::LocalImageAttachment> saved_attachments;
  std::vector<text::ByteRange> saved_placeholders;
};

}  // namespace dovek_tui::composer::edit_history
