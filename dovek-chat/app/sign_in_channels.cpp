/*
 * Passes sign-in progress and the dialog's answer into queues through try_send, whose result
 * becomes a bool for progress and is ignored for the answer.
 */
#include "dovek-chat/app/sign_in_channels.h"

namespace dovek_chat::app::sign_in {

bool UpdateSender::send(AccountAuthUpdate update) const {
  return queue_ && queue_->queue.try_send(update) == dovek_async::TrySend::Sent;
}

void DialogReply::send(std::optional<AccountAuthSuccess> answer) const {
  if (!slot_) return;
  (void)slot_->queue->try_send(answer);
  // Closes the queue behind the answer; ~ReplySlot does so when none came.
  slot_->queue->finish();
}

std::string_view method_label(SignInMethod method) {
  return method == SignInMethod::Browser ? "Continue in browser" : "Use a device code";
}

}  // namespace dovek_chat::app::sign_in
