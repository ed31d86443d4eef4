#pragma once

// One-shot steps that the program runs on the blocking pool for services outside the server:
// each owns its inputs, runs once, and hands back its result unchanged. A step that throws
// reaches the awaiting side as that exception, and the caller words it.

#include <expected>
#include <string>

#include "async/fwd.h"
#include "dovek-auth/browser.h"

namespace dovek_app_server::blocking_steps {

// Opens `url` in the desktop's default browser through `launcher` (the system's `xdg-open`, its
// output suppressed); the launcher's error text when it cannot.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> open_link(dovek_async::Executor blocking,
                                                                             dovek_auth::oauth::BrowserOpener launcher,
                                                                             std::string url);

}  // namespace dovek_app_server::blocking_steps
