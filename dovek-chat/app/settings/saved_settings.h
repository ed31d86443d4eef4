#pragma once

// The saved settings under the names the settings room uses: the hosts' shared means hold them,
// below the rooms that save their choices.

#include "dovek-chat/app/hosting/saved_settings.h"

namespace dovek_chat::app::settings::saved_settings {

using hosting::saved_settings::effort_word;
using hosting::saved_settings::prompt_suggestions;
using hosting::saved_settings::save_default_model;
using hosting::saved_settings::save_status_line;
using hosting::saved_settings::speed_word;

}  // namespace dovek_chat::app::settings::saved_settings
