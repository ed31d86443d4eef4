#pragma once

// The sign-in contract under the names the account room uses, kept below every room.

#include "dovek-chat/app/account_auth_names.h"
