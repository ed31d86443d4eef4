#pragma once

// A user message of the conversation: what the conversation view keeps of it, and what the
// dialogs that go back to one of them list.

#include <cstddef>
#include <string>

namespace dovek_chat::app::drawing {

// Its text, id and the committed lines it took.
struct EarlierMessage {
  std::string text;
  std::string id;
  size_t start = 0, end = 0;
  friend bool operator==(const EarlierMessage&, const EarlierMessage&) = default;
};

// A random version-4 message id in its lowercase hyphenated form, for a message the user submits.
std::string new_message_id();

}  // namespace dovek_chat::app::drawing
