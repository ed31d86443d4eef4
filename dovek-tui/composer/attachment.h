#pragma once

// An image attached to the draft, shown in the text as a numbered placeholder.

#include <string>

namespace dovek_tui::composer::attachment {

struct LocalImageAttachment {
  std::string path;
  std::string label;      // "[Image #n]"
  std::string mime_type;  // sniffed from the file's first bytes
  friend bool operator==(const LocalImageAttachment&, const LocalImageAttachment&) = default;
};

}  // namespace dovek_tui::composer::attachment
