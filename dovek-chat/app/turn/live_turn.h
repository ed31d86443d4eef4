#pragma once

// The turn as it runs on the screen: it lives below the rooms that show it, in live_turn/.

#include "dovek-chat/app/live_turn/live_turn.h"
