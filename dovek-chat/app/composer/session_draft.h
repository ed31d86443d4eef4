#pragma once

// What the user had typed and queued in a session they left for another one, kept for the run so
// that coming back to that session gives it back.

#include <map>
#include <optional>
#include <string>

#include "dovek-chat/app/composer/queue.h"
#include "dovek-tui/composer/composer.h"

namespace dovek_chat::app::composer::session_draft {

struct Draft {
  dovek_tui::composer::Composer composer;
  composer::queue::QueueController queue;
};

class Drafts {
 public:
  // Keeps `draft` for `leaving` (in place of one kept before) and marks `next` as the session
  // whose draft the next App takes.
  void leave(std::string leaving, std::string next, Draft draft);
  // The draft kept for the marked session, once; the mark goes either way.
  std::optional<Draft> take_selected();

 private:
  std::optional<std::string> selected_;
  std::map<std::string, Draft, std::less<>> drafts_;
};

}  // namespace dovek_chat::app::composer::session_draft
