#pragma once

// What a turn started from a connection needs of the server and of that connection.

#include "dovek-app-server/live/turn_task.h"

namespace dovek_app_server::api {

class AppServer;

live::TurnHost turn_host(const AppServer& app);

}  // namespace dovek_app_server::api
