#include "dovek-app-server/recovery.h"

#include "config/paths.h"
#include "formats/record.h"
#include "fs/file.h"
#include "log/log.h"

namespace dovek_app_server::recovery {

constexpr auto describe(dovek_formats::tag_t<Recovered>) {
  using namespace dovek_formats;
  using R = Recovered;
  return record<R>("Recovered", req("sessionId", &R::session_id), req("interrupted", &R::interrupted),
                   req("goal", &R::goal), req("stoppedProcesses", &R::stopped_processes))
      .deny_unknown_fields();
}

constexpr auto describe(dovek_formats::tag_t<Recovery>) {
  using namespace dovek_formats;
  return record<Recovery>("Recovery", req("sessions", &Recovery::sessions)).deny_unknown_fields();
}

}  // namespace dovek_app_server::recovery

DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::recovery::Recovered);
DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::recovery::Recovery);

namespace dovek_app_server::recovery {

namespace {

std::filesystem::path recovery_file(const dovek_config::paths::Paths& paths) {
  return paths.app_server_dir() / "recovery.json";
}

}  // namespace

std::expected<Recovery, dovek_formats::ReadError> Recovery::from_json(std::string_view bytes) {
  return dovek_formats::from_json<Recovery>(bytes);
}

std::string to_json(const std::vector<Recovered>& sessions) {
  return dovek_formats::to_json(Recovery{.sessions = sessions});
}

std::expected<void, dovek_fs::atomic::AtomicWriteError> write(const dovek_config::paths::Paths& paths,
                                                              const std::vector<Recovered>& sessions) {
  return dovek_fs::atomic::atomic_write_private_detailed(recovery_file(paths), to_json(sessions));
}

std::optional<std::vector<Recovered>> take(const dovek_config::paths::Paths& paths) {
  auto path = recovery_file(paths);
  auto bytes = dovek_fs::file::read_regular_file(path);
  if (!bytes) return std::nullopt;
  if (auto removed = dovek_fs::file::remove_file(path); !removed)
    dovek_log::warn(kTarget, "the update's recovery file was not removed", {{"error", removed.error().message()}});
  auto parsed = Recovery::from_json(*bytes);
  if (!parsed) {
    dovek_log::warn(kTarget, "the update's recovery file is unreadable", {{"error", parsed.error().to_string()}});
    return std::nullopt;
  }
  return std::move(parsed->sessions);
}

std::string continuation(const std::vector<std::string>& stopped_processes) {
  std::string text =
      "The Dovek daemon restarted for a Velmora update while you were working on this. Continue where you left off.";
  if (stopped_processes.empty()) return text;
  text += " The restart stopped these background processes: ";
  for (size_t i = 0; i < stopped_processes.size(); ++i) {
    if (i > 0) text += ", ";
    text += '`';
    text += stopped_processes[i];
    text += '`';
  }
  text += ". Start any you still need again.";
  return text;
}

void warn_unrecovered(std::string_view session_id, const std::optional<std::string>& error) {
  if (!error) return;
  dovek_log::warn(kTarget, "a session did not carry over the update", {{"session_id", session_id}, {"error", *error}});
}

void warn_goal_paused(const std::optional<std::string>& error) {
  dovek_log::warn(kTarget, "a paused goal did not resume after the update",
                  {{"error", error ? std::string_view(*error) : std::string_view("no answer")}});
}

}  // namespace dovek_app_server::recovery
