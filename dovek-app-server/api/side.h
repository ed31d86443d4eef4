#pragma once

// Setting up a side conversation from a copy of the main session: the account of the credential
// it was opened with, and the requested model with the catalog models' forced effort. The engine's
// session owns these rules; the handler reaches them under its own names.

#include "dovek-core/session/side_conversations/side_setup.h"

namespace dovek_app_server::api::side {

using dovek_core::session::side_setup::set_account_id;
using dovek_core::session::side_setup::set_model;

}  // namespace dovek_app_server::api::side
