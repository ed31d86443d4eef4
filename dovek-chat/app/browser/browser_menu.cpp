/*
 * Turns the browser settings of velmora_program into plain rows and runs the action a row names.
 * Actions cross this boundary as integers: rows() casts them out, and run() checks them and casts
 * them back.
 */
#include "dovek-chat/app/browser/browser_menu.h"

#include "async/awaitable.h"
#include "velmora-program/browser_settings.h"

namespace dovek_chat::app::browser {

BrowserMenu::BrowserMenu(dovek_config::paths::Paths paths, dovek_env::Environment env, dovek_async::Executor blocking)
    : paths_(std::move(paths)),
      env_(std::move(env)),
      blocking_(std::make_unique<dovek_async::Executor>(std::move(blocking))) {}

// Defined here because deleting the Executor held by blocking_ needs its full type.
BrowserMenu::~BrowserMenu() = default;

std::expected<std::vector<BrowserSettingRow>, std::string> BrowserMenu::rows() const {
  auto items = velmora_program::browser_settings::menu_items(paths_, env_);
  if (!items) return std::unexpected(items.error().display());
  std::vector<BrowserSettingRow> out;
  for (auto& i : *items) out.push_back({std::move(i.label), static_cast<int32_t>(i.action), std::move(i.description)});
  return out;
}

// The coroutine reads members through `this`, so the menu must outlive the run.
dovek_async::Async<std::expected<std::string, std::string>> BrowserMenu::run(int32_t action) const {
  using A = velmora_program::browser_settings::BrowserSettingsAction;
  // Checked before the cast; the test relies on EnableChrome and CheckPelko being the lowest and
  // highest actions, with no gaps between.
  if (action < static_cast<int32_t>(A::EnableChrome) || action > static_cast<int32_t>(A::CheckPelko))
    co_return std::unexpected(std::string("unknown browser settings action"));
  auto op = velmora_program::browser_settings::apply_action(paths_, static_cast<A>(action), env_, *blocking_);
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(done.error().display());
  co_return std::move(*done);
}

}  // namespace dovek_chat::app::browser
