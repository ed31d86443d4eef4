#pragma once

// Work that goes on beside the conversation and reports back: the background items still running,
// under their keys (the live area shows the newest), and a sign-in for another account made while
// a turn ran, applied once the interface is idle.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovek-chat/app/sign_in.h"

namespace dovek_chat::app {

class BackgroundWork {
 public:
  struct Item {
    std::string key;
    std::string label;
  };
  BackgroundWork() = default;
  explicit BackgroundWork(std::vector<Item> items) : items_(std::move(items)) {}

  const std::vector<Item>& items() const { return items_; }
  // The newest item's label; none while nothing runs.
  const std::string* newest_label() const { return items_.empty() ? nullptr : &items_.back().label; }
  // Every entry of `key` goes; with a label the key runs on, as the newest.
  void update(const std::string& key, const std::optional<std::string>& label) {
    std::erase_if(items_, [&](const Item& item) { return item.key == key; });
    if (label) items_.push_back(Item{.key = key, .label = *label});
  }

  void forget_items() { items_.clear(); }

  bool sign_in_pending() const { return pending_sign_in_.has_value(); }
  const std::optional<sign_in::AccountAuthSuccess>& pending_sign_in() const { return pending_sign_in_; }
  void defer_sign_in(sign_in::AccountAuthSuccess success) { pending_sign_in_ = std::move(success); }
  std::optional<sign_in::AccountAuthSuccess> take_sign_in() { return std::exchange(pending_sign_in_, std::nullopt); }

 private:
  std::vector<Item> items_;
  std::optional<sign_in::AccountAuthSuccess> pending_sign_in_;
};

}  // namespace dovek_chat::app
