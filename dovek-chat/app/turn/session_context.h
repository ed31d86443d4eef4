#pragma once

// The session context under the names the turn's hosts use: it lives below the rooms, in hosting/.

#include "dovek-chat/app/hosting/session_context.h"

namespace dovek_chat::app::turn::turn_host {

using hosting::session_context::kSignedInAgain;
using hosting::session_context::kSignedInAsOther;
using hosting::session_context::missing_service;
using hosting::session_context::SessionContext;
using hosting::session_context::SignInAgain;

}  // namespace dovek_chat::app::turn::turn_host
