#pragma once

// The queues behind the sign-in contract's senders: the sign-in dialog makes and reads them.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "async/channel.h"
#include "dovek-chat/app/sign_in.h"

namespace dovek_chat::app::sign_in {

struct UpdateQueue {
  explicit UpdateQueue(dovek_async::Executor ex) : queue(std::move(ex), kCapacity) {}
  // Far more than a flow reports.
  static constexpr size_t kCapacity = 256;
  dovek_async::Queue<AccountAuthUpdate> queue;
};

using AnswerQueue = dovek_async::Queue<std::optional<AccountAuthSuccess>>;

struct ReplySlot {
  explicit ReplySlot(std::shared_ptr<AnswerQueue> q) : queue(std::move(q)) {}
  // Unanswered: the asker's wait ends with nothing.
  ~ReplySlot() { queue->finish(); }
  std::shared_ptr<AnswerQueue> queue;
};

}  // namespace dovek_chat::app::sign_in
