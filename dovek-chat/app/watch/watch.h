#pragma once

// The watched turns live below the rooms that show them and the turn that follows them, in
// watched/.

#include "dovek-chat/app/watched/watch.h"

namespace dovek_chat::app::watch {

using watched::route;
using watched::Watch;
using watched::Watching;

}  // namespace dovek_chat::app::watch
