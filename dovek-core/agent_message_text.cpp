/*
 * Wraps a message in one element, passing both addresses and the body through escape so that none
 * can end an attribute or the element early.
 */
#include "dovek-core/agent_message_text.h"

#include "text/text.h"

namespace dovek_core::agent_message {

std::string escape(std::string_view text) {
  std::string out;
  // A starting size, not a limit: "&" alone grows to five characters.
  out.reserve(text.size());
  dovek_text::append_markup_escaped(out, text, /*apostrophe=*/true);
  return out;
}

std::string render(const dovek_session_store::agent_message::AgentMessage& message) {
  std::string out = "<agent_message sequence=\"";
  out += std::to_string(message.sequence);
  out += "\" from=\"";
  out += escape(message.from.to_string());
  out += "\" to=\"";
  out += escape(message.to.to_string());
  out += "\">\n";
  out += escape(message.message);
  out += "\n</agent_message>";
  return out;
}

}  // namespace dovek_core::agent_message
