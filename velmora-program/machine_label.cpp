/*
 * Derives the machine's label from its node name, passing it through one cleaning step that also
 * supplies the fallback.
 */
#include "velmora-program/machine_label.h"

#include <sys/utsname.h>

#include <cstring>

#include "text/utf8.h"

namespace velmora_program {

std::string machine_label_of(std::string_view node_name) {
  const std::string text = dovek_text::lossy_utf8(node_name);
  const std::string_view trimmed = dovek_text::trim_white_space(text);
  if (trimmed.empty()) return "local-dovek";
  return std::string(trimmed);
}

std::string machine_label() {
  utsname u{};
  // A failed uname takes the same path as an empty name and gives "local-dovek".
  if (::uname(&u) != 0) return machine_label_of("");
  return machine_label_of(std::string_view(u.nodename, ::strnlen(u.nodename, sizeof u.nodename)));
}

}  // namespace velmora_program
