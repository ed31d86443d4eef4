#pragma once

// The session context under the names the turn's hosts use. They live beside it, below the rooms,
// so that a host below the turn room hands them on to the code that names the context by them.

#include "dovek-chat/app/hosting/session_context.h"

namespace dovek_chat::app::turn::turn_host {

using hosting::session_context::kSignedInAgain;
using hosting::session_context::kSignedInAsOther;
using hosting::session_context::missing_service;
using hosting::session_context::SessionContext;
using hosting::session_context::SignInAgain;

}  // namespace dovek_chat::app::turn::turn_host
