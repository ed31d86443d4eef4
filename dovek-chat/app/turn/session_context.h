#pragma once

// The session context under the names the turn's hosts use, kept below the rooms in hosting/.

#include "dovek-chat/app/hosting/turn_host_names.h"
