/*
 * Saves the interface's choices to the config and reads one setting back. Both save routines hand
 * a config_lock update to the blocking executor, wait for it, and turn a failure into display
 * text. The word functions translate wire codes into the words the config stores.
 */
#include "dovek-chat/app/hosting/saved_settings.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "config/config.h"
#include "velmora-program/config_lock.h"

namespace dovek_chat::app::hosting::saved_settings {

using Saved = std::expected<void, velmora_program::CliError>;

// No effort and code -1 both give an empty word. Other codes below 1 give "unspecified", 1 to 6
// index the table, so 4 is "medium", and 7 or more give "max".
std::string effort_word(std::optional<dovek_protocol::v1::Effort> effort) {
  if (!effort) return "";
  const int32_t code = dovek_protocol::v1::number(*effort);
  if (code == -1) return "";
  static constexpr const char* kWords[] = {"unspecified", "none", "minimal", "low", "medium", "high", "xhigh"};
  if (code <= 0) return kWords[0];
  if (code >= 7) return "max";
  return kWords[code];
}

// An unknown code falls back to "unspecified": 2 gives "fast", 9 does not reach the table.
std::string speed_word(dovek_protocol::v1::Speed speed) {
  static constexpr const char* kWords[] = {"unspecified", "standard", "fast", "ultra_fast"};
  const int32_t n = dovek_protocol::v1::number(speed);
  return n >= 0 && n <= 3 ? kWords[n] : kWords[0];
}

namespace {

[[nodiscard]] std::expected<void, std::string> as_text(const Saved& saved) {
  if (!saved) return std::unexpected(saved.error().display());
  return {};
}

}  // namespace

dovek_async::Async<std::expected<void, std::string>> save_status_line(
    dovek_config::paths::Paths paths, dovek_async::Executor blocking,
    dovek_config::status_line::StatusLineConfig config) {
  // The job refers to paths in this coroutine's frame, so it must be awaited here before the frame
  // ends.
  auto op = dovek_async::run_blocking(blocking, [&paths, config = std::move(config)]() {
    return as_text(velmora_program::config_lock::update(paths, [&](dovek_config::Config& c) -> Saved {
      c.status_line = config;
      return {};
    }));
  });
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<void, std::string>> save_default_model(
    dovek_config::paths::Paths paths, dovek_async::Executor blocking, dovek_tui::display::settings::SessionSettings s) {
  auto op = dovek_async::run_blocking(blocking, [&paths, s = std::move(s)]() {
    return as_text(velmora_program::config_lock::update(paths, [&](dovek_config::Config& c) -> Saved {
      auto set = [&c](std::string_view key, std::string_view value) -> Saved {
        if (auto ok = c.set(key, value); !ok) return std::unexpected(velmora_program::CliError(ok.error().to_string()));
        return {};
      };
      // The keys are set in order, and the first refusal ends the callback with its error.
      if (auto ok = set("default_model_provider", s.provider); !ok) return ok;
      if (auto ok = set("default_model", s.model); !ok) return ok;
      if (auto ok = set("reasoning_effort", effort_word(s.effort)); !ok) return ok;
      // The tier is written for the built-in provider only; choosing another leaves that key
      // alone.
      if (s.provider == dovek_config::kBuiltinProviderId)
        if (auto ok = set("service_tier", speed_word(s.speed)); !ok) return ok;
      return {};
    }));
  });
  co_return co_await std::move(op);
}

bool prompt_suggestions(const dovek_config::paths::Paths& paths) {
  auto config = dovek_config::Config::load(paths);
  // A config that can't be loaded counts as suggestions off.
  return config && config->prompt_suggestions;
}

}  // namespace dovek_chat::app::hosting::saved_settings
