#pragma once

// The application events that feed the terminal interface, and the channel they travel on: any
// number of senders (copies share one channel), one receiver. A send after the receiver has gone
// fails and has no other effect.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/fwd.h"

namespace dovek_project_instructions {
struct ProjectInstructionsContext;
}

namespace dovek_tui::event {

// A text the interface shows as its update notice.
struct UpdateNotice {
  std::string text;
};

// The project instructions discovered after the first screen, with the flag the chat passed along.
struct ProjectInstructions {
  std::shared_ptr<const dovek_project_instructions::ProjectInstructionsContext> context;
  bool flag = false;
};

// Repaint the committed transcript for the terminal's new size; `generation` names the resize
// that asked for it, so that a repaint an older resize asked for can be told apart.
struct TranscriptRepaint {
  uint64_t generation = 0;
};

// A timer's wake-up: the interface only redraws (the working indicator's animation).
struct Wake {};

// The footer hint set with `generation` has run its time.
struct HintExpired {
  uint64_t generation = 0;
};

// A line for the transcript from outside the turn; an error shows in red.
struct Notice {
  std::string text;
  bool error = false;
};

using AppEvent = std::variant<UpdateNotice, ProjectInstructions, TranscriptRepaint, Wake, HintExpired, Notice>;

struct ChannelState;

class AppEventSender {
 public:
  explicit AppEventSender(std::shared_ptr<ChannelState> state);
  AppEventSender(const AppEventSender& other);
  AppEventSender(AppEventSender&& other) noexcept = default;
  AppEventSender& operator=(const AppEventSender& other);
  AppEventSender& operator=(AppEventSender&& other) noexcept;
  // The last sender going lets the receiver see the end of the stream.
  ~AppEventSender();

  // False when the receiver is gone.
  bool send(AppEvent event) const;

 private:
  void release();
  std::shared_ptr<ChannelState> state_;
};

class AppEventReceiver {
 public:
  explicit AppEventReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  AppEventReceiver(AppEventReceiver&&) noexcept = default;
  AppEventReceiver& operator=(AppEventReceiver&&) noexcept = default;
  AppEventReceiver(const AppEventReceiver&) = delete;
  AppEventReceiver& operator=(const AppEventReceiver&) = delete;
  // Later sends fail; queued events are dropped.
  ~AppEventReceiver();

  std::optional<AppEvent> try_recv();
  // The next event; none once every sender has gone and nothing is queued.
  dovek_async::Async<std::optional<AppEvent>> recv();
  // How many senders still exist.
  size_t senders() const;

 private:
  std::shared_ptr<ChannelState> state_;
};

std::pair<AppEventSender, AppEventReceiver> channel();

}  // namespace dovek_tui::event
