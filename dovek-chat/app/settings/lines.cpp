/*
 * Builds the texts of the settings commands from settings values alone, without touching the
 * session or the terminal. The callers in settings_host pass in what the server reported, so the
 * lines tell what took effect and not just what was asked.
 */
#include "dovek-chat/app/settings/lines.h"

#include "dovek-tui/status/snapshot.h"

namespace dovek_chat::app::settings::settings_host {

using dovek_protocol::v1::number;
using dovek_protocol::v1::Speed;
using dovek_tui::status::format_effort;
using dovek_tui::status::format_speed;

std::string effort_line(Effort requested, const SessionSettings& settings) {
  // A server that reports no effort is taken to have accepted the requested one. With Max
  // requested and High reported, the longer line below names both.
  if (!settings.effort || *settings.effort == requested) return "(effort: " + format_effort(number(requested)) + ")";
  return "(effort: " + format_effort(number(*settings.effort)) + " \u2014 " + settings.model +
         " has fixed reasoning effort; " + format_effort(number(requested)) + " ignored)";
}

std::string fast_status(const SessionSettings& settings) {
  std::string last = settings.last_effective_speed ? format_speed(number(*settings.last_effective_speed))
                                                   : std::string("not available yet");
  return "Fast mode requested: " + format_speed(number(settings.speed)) + "; last effective speed: " + last;
}

std::string fast_line(Speed speed) {
  if (speed == Speed::Fast) return "(Fast mode ON \u2014 uses premium upstream rates)";
  if (speed == Speed::UltraFast) return "(Ultra-fast)";
  return "(Fast mode OFF)";
}

std::string plan_line(bool on) { return std::string("(plan mode: ") + (on ? "ON" : "OFF") + ")"; }

// Words match exactly and in lower case, so "ON" is refused. An empty argument flips `now`.
[[nodiscard]] std::expected<bool, std::string> plan_arg(std::string_view argument, bool now) {
  if (argument.empty()) return !now;
  if (argument == "on") return true;
  if (argument == "off") return false;
  return std::unexpected("invalid plan arg: '" + std::string(argument) + "'. use /plan, /plan on, or /plan off");
}

std::vector<std::string> model_lines(const SessionSettings& old_settings, const SessionSettings& new_settings) {
  std::vector<std::string> lines;
  if (old_settings.model != new_settings.model) lines.push_back("(model: " + new_settings.model + ")");
  // Going from a level to none has its own line. The other branch compares optionals, so none to a
  // level counts as a change too, and equal levels add no line.
  if (old_settings.effort && !new_settings.effort) {
    lines.push_back("(effort: cleared for " + new_settings.model + ")");
  } else if (new_settings.effort && new_settings.effort != old_settings.effort) {
    lines.push_back("(effort: " + format_effort(number(*new_settings.effort)) + ")");
  }
  if (old_settings.speed != new_settings.speed) lines.push_back(fast_line(new_settings.speed));
  // Reached with no lines when model, effort and speed are all equal; a change of provider alone
  // is not looked at.
  if (lines.empty()) lines.emplace_back("(no change)");
  return lines;
}

}  // namespace dovek_chat::app::settings::settings_host
