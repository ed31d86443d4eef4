#include "dovek-app-server/live/shown.h"

#include <utility>

namespace dovek_app_server::live::shown {

dovek_protocol::v1::UserMessage message(std::string text, const dovek_core::session::UserInput& input) {
  dovek_protocol::v1::UserMessage out;
  out.text = std::move(text);
  out.attachments.reserve(input.images.size() + input.documents.size());
  for (const auto& image : input.images)
    out.attachments.push_back(
        {.name = image.name.value_or("image"), .media_type = image.mime, .size = image.bytes.size(), .source = {}});
  for (const auto& document : input.documents)
    out.attachments.push_back(
        {.name = document.name, .media_type = document.mime, .size = document.bytes.size(), .source = {}});
  return out;
}

}  // namespace dovek_app_server::live::shown
