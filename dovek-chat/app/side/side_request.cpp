/*
 * Decides whether a side conversation can be asked for and carries nothing out itself: beyond the
 * notice, the answer is only returned for the caller to apply.
 */
#include "dovek-chat/app/side/side_request.h"

#include <utility>

#include "dovek-chat/app/hosting/transcript_writer.h"

namespace dovek_chat::app::side::side_request {

std::string question_line(const std::optional<std::string>& question) {
  return question ? "/btw " + *question : "/btw";
}

LiveRequest request(const ConversationSwitch& switching, const hosting::TranscriptWriter& out,
                    std::optional<std::string> question) {
  if (switching.is_side()) {
    out.notice("Nested side conversations are unavailable; switch to main first");
    return {.request = std::nullopt, .composer_text = question_line(question)};
  }
  return {.request = SideRequest{SideRequest::Kind::Open, std::move(question)}, .composer_text = std::nullopt};
}

LiveRequest request_live(const ConversationSwitch& switching, const hosting::TranscriptWriter& out, SideRequest request,
                         bool ready) {
  const bool open = request.kind == SideRequest::Kind::Open;
  // Checked before nesting, so a turn that is still starting gives this notice even in a side
  // conversation. Only Open returns a line, such as "/btw why" for the question "why"; Switch and
  // Close are dropped with the notice alone.
  if (!ready) {
    out.notice("The turn is starting; try /btw again shortly");
    if (open) return {.request = std::nullopt, .composer_text = question_line(request.question)};
    return {};
  }
  // Only Open can nest; Switch and Close pass from a side conversation too.
  if (open && switching.is_side()) {
    out.notice("Nested side conversations are unavailable; switch to main first");
    return {.request = std::nullopt, .composer_text = question_line(request.question)};
  }
  return {.request = std::move(request), .composer_text = std::nullopt};
}

}  // namespace dovek_chat::app::side::side_request
