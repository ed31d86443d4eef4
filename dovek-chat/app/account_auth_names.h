#pragma once

// The sign-in contract under the names the account room uses. The contract lives below every room,
// where the events can carry it, and so do these names: the model catalogue, which lies below the
// account room, hands them on to the code that names the contract by them.

#include "dovek-chat/app/sign_in.h"

namespace dovek_chat::app::account::account_auth {

using sign_in::AccountAuthDriver;
using sign_in::AccountAuthSuccess;
using sign_in::AccountAuthUpdate;
using sign_in::AccountChanged;
using sign_in::AccountDialogRequest;
using sign_in::AuthPurpose;
using sign_in::BrowserUrl;
using sign_in::DeviceCode;
using sign_in::DeviceFlowStarted;
using sign_in::DialogReply;
using sign_in::FlowResult;
using sign_in::method_label;
using sign_in::SignInMethod;
using sign_in::UpdateSender;

}  // namespace dovek_chat::app::account::account_auth
