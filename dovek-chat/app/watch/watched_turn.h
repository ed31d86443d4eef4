#pragma once

// A watched turn as the idle loop hands it on, apart from the App so that its host need not
// include the App.

#include "dovek-chat/app/watch/watch.h"

namespace dovek_chat::app::watch {

// A turn another client or agent started, taken up to be followed to its end.
struct WatchedTurn {
  Watching watching;
  bool hide_cause = false;
};

}  // namespace dovek_chat::app::watch
