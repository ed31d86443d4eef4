#include "dovek-chat/app/side/side_request.h"

#include <utility>

#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/hosting/transcript_writer.h"

namespace dovek_chat::app::side::side_request {

void restore_question(composer::InputArea& input_area, const std::optional<std::string>& question) {
  input_area.composer().set_buffer(question ? "/btw " + *question : "/btw");
}

void request(ConversationSwitch& switching, composer::InputArea& input_area, const hosting::TranscriptWriter& out,
             std::optional<std::string> question) {
  if (switching.is_side()) {
    out.notice("Nested side conversations are unavailable; switch to main first");
    restore_question(input_area, question);
    return;
  }
  switching.request_side(SideRequest{SideRequest::Kind::Open, std::move(question)});
}

void request_live(ConversationSwitch& switching, composer::InputArea& input_area, const hosting::TranscriptWriter& out,
                  SideRequest request, bool ready) {
  if (ready) {
    if (request.kind == SideRequest::Kind::Open)
      side::side_request::request(switching, input_area, out, std::move(request.question));
    else switching.request_side(std::move(request));
    return;
  }
  out.notice("The turn is starting; try /btw again shortly");
  if (request.kind == SideRequest::Kind::Open) restore_question(input_area, request.question);
}

}  // namespace dovek_chat::app::side::side_request
