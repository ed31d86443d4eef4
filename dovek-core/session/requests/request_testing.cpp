/*
 * Builds small fixed inputs for request tests and reads finished requests back. The session, tool,
 * call, outcome and message helpers make values to put into a request, while body and count_images
 * reduce a request to wire text or to a number of image parts. The image in image_outcome and the
 * one behind png_b64 come from the same twelve bytes, so a change to one literal has to be made in
 * the other too.
 */
#include "dovek-core/session/requests/request_testing.h"

#include <utility>
#include <variant>
#include <vector>

#include "formats/base64.h"

namespace dovek_core::session::test_support {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_formats::json::Object;
using dovek_formats::json::Value;

ChatSession with_base_prompt(ChatSession s) {
  s.system_prompt = "BASE";
  return s;
}

ToolDefinition tool(std::string name) {
  return ToolDefinition{std::move(name), "does " + name.substr(0, 1),
                        Value(Object{{"type", "object"}, {"properties", Value(Object{})}})};
}

msg::ToolCall call(std::string id, std::string name) {
  return msg::ToolCall{std::move(id), {std::move(name), Value(Object{{"path", "a.txt"}})}};
}

std::string body(const ChatRequest& r) { return dovek_core::gateway::chat::envelope::encode(r).value() + "\n"; }

ToolOutcome image_outcome(std::string text) {
  ToolOutcome o = ToolOutcome::ok(std::move(text));
  // The explicit length has to match the literal: the eight bytes of the PNG signature and four
  // '0' characters make 12.
  o.images.push_back(
      {"image/png", dovek_execution_contracts::outcome::share(std::string("\x89PNG\r\n\x1a\n0000", 12)), std::nullopt});
  return o;
}

std::string png_b64() { return dovek_formats::base64::encode(std::string("\x89PNG\r\n\x1a\n0000", 12)); }

size_t count_images(const ChatRequest& r) {
  size_t n = 0;
  for (const auto& m : r.messages) {
    // A message whose content is not a list of parts adds nothing; within a list the bool adds 0
    // or 1.
    if (const auto* parts = std::get_if<std::vector<wire::ContentPart>>(&m.content)) {
      for (const auto& p : *parts) n += std::holds_alternative<wire::ImagePart>(p.value);
    }
  }
  return n;
}

msg::Message image_message(size_t n, msg::ImageMediaType type) {
  msg::UserMessage u{{msg::Text{"images"}}};
  for (size_t i = 0; i < n; ++i)
    u.content.push_back(msg::Image{png_b64(), msg::DataFormat::Base64, type, std::nullopt});
  return msg::Message{std::move(u)};
}

}  // namespace dovek_core::session::test_support
