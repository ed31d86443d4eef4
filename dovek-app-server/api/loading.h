#pragma once

// What every handler that loads a session answers first: the thread's info before its settings
// are known.

#include "dovek-app-server/protocol/conversions.h"

namespace dovek_app_server::api::loading {

// The two ids and the folder as text (bytes that are not UTF-8 replaced); no settings and no
// viewer token yet.
using protocol::thread_info;

}  // namespace dovek_app_server::api::loading
