/*
 * Shows and changes the saved trust of workspace folders, for the command line and for a client's
 * request. Add and remove first resolve the folder to a trust target, whose root is what gets
 * stored and printed, so it can differ from the folder that was named. Changes are made by a
 * callback inside config_lock::update, while list only loads the config. A client's request is
 * checked before the update, and its path and expected target are handed over once more inside it.
 */
#include "dovek-cli/trust_command.h"

#include <filesystem>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-cli/config_edits.h"
#include "fs/path.h"
#include "velmora-program/config_lock.h"
#include "velmora-program/standard_output.h"
#include "velmora-program/trust_boundary.h"

namespace velmora::cmd::trust {

namespace {

using dovek_config::Config;
using dovek_config::trust::TrustLevel;
using dovek_config::trust::TrustTarget;

// Keeps only the text of the config error, since the commands report CliError alone.
[[nodiscard]] velmora_program::CliError config_failure(const dovek_config::ConfigError& e) {
  return velmora_program::CliError(e.to_string());
}

// The target of PATH, or of the current folder when none is given.
[[nodiscard]] std::expected<TrustTarget, velmora_program::CliError> target_of(
    const std::optional<std::filesystem::path>& path, const dovek_env::Environment& env) {
  std::filesystem::path folder;
  if (path) {
    folder = *path;
  } else {
    // This can fail, for instance when the current folder has been deleted, and then the command
    // stops instead of choosing another folder.
    auto current = dovek_fs::path::current_dir();
    if (!current) return std::unexpected(velmora_program::CliError(current.error().message()));
    folder = std::move(*current);
  }
  auto target = dovek_config::trust::resolve_trust_target(folder, env);
  if (!target) return std::unexpected(config_failure(target.error()));
  return std::move(*target);
}

// The target is resolved before the update, so a path that cannot be resolved never gets as far as
// the config. The report comes last and is printed only when the update succeeded.
[[nodiscard]] std::expected<void, velmora_program::CliError> add(const dovek_config::paths::Paths& paths,
                                                                 const velmora_program::TrustCommand::Add& a,
                                                                 const dovek_env::Environment& env, std::FILE* out) {
  auto target = target_of(a.path, env);
  if (!target) return std::unexpected(target.error());
  auto ok =
      velmora_program::config_lock::update(paths, [&](Config& c) -> std::expected<void, velmora_program::CliError> {
        // A refused entry becomes the callback's error; returning {} here would lead to a Trusted
        // line for a folder that was not saved.
        if (auto p = c.persist_trust(target->root, TrustLevel::Trusted); !p)
          return std::unexpected(config_failure(p.error()));
        return {};
      });
  if (!ok) return ok;
  velmora_program::standard_output::put(out, "Trusted " + dovek_fs::path::path_to_text(target->root) + "\n");
  return {};
}

// Removing trust that was never saved is a success too; only the wording of the report differs.
[[nodiscard]] std::expected<void, velmora_program::CliError> remove_trusted(
    const dovek_config::paths::Paths& paths, const velmora_program::TrustCommand::Remove& r,
    const dovek_env::Environment& env, std::FILE* out) {
  auto target = target_of(r.path, env);
  if (!target) return std::unexpected(target.error());
  // Set in the callback and read after the update, because the update's own result tells whether
  // the change went through, not whether there was an entry.
  bool removed = false;
  auto ok =
      velmora_program::config_lock::update(paths, [&](Config& c) -> std::expected<void, velmora_program::CliError> {
        removed = c.untrust(target->root);
        return {};
      });
  if (!ok) return ok;
  std::string shown = dovek_fs::path::path_to_text(target->root);
  velmora_program::standard_output::put(out, (removed ? "Removed trust for " : "No saved trust for ") + shown + "\n");
  return {};
}

// The whole list is built first and written in one go, one line for each entry, such as /work/a, a
// tab and trusted.
[[nodiscard]] std::expected<void, velmora_program::CliError> list(const dovek_config::paths::Paths& paths,
                                                                  std::FILE* out) {
  auto c = Config::load(paths);
  if (!c) return std::unexpected(config_failure(c.error()));
  std::string text;
  // The map is ordered by the bytes of its keys.
  for (const auto& [path, entry] : c->projects)
    text += path + "\t" + std::string(dovek_config::trust::to_string(entry.trust_level)) + "\n";
  velmora_program::standard_output::put(out, text);
  return {};
}

}  // namespace

// Whatever is neither Add nor Remove is listed, so a new alternative in the command needs its own
// branch before the last line.
std::expected<void, velmora_program::CliError> run(const dovek_config::paths::Paths& paths,
                                                   const velmora_program::TrustCommand& command,
                                                   const dovek_env::Environment& env, std::FILE* out) {
  if (auto* a = std::get_if<velmora_program::TrustCommand::Add>(&command.value)) return add(paths, *a, env, out);
  if (auto* r = std::get_if<velmora_program::TrustCommand::Remove>(&command.value))
    return remove_trusted(paths, *r, env, out);
  return list(paths, out);
}

// Adds no check of its own: trust_boundary decides whether the path is canonical.
std::expected<TrustTarget, velmora_program::CliError> canonical_trust_target(std::string_view path,
                                                                             const dovek_env::Environment& env) {
  return velmora_program::trust_boundary::canonical_trust_target(std::filesystem::path(std::string(path)), env);
}

// source and level are set together or both stay empty. can_persist depends on the path alone:
// /work/a ends in the name a and gives true, / has no name and gives false.
TrustView trust_view(const Config& config, const TrustTarget& target) {
  TrustView view{.target = dovek_fs::path::path_to_text(target.root),
                 .source = std::nullopt,
                 .level = std::nullopt,
                 .can_persist = dovek_fs::path::file_name(target.root).has_value()};
  if (auto source = config.trust_source(target)) {
    view.source = dovek_fs::path::path_to_text(source->path);
    view.level = source->level;
  }
  return view;
}

std::expected<TrustView, velmora_program::CliError> set_trust(const dovek_config::paths::Paths& paths,
                                                              const TrustRequest& request, TrustLevel level,
                                                              const dovek_env::Environment& env) {
  // A request that no longer matches is refused here, before the update, so it takes no
  // config.lock.
  if (auto checked = velmora::trust::check_trust_scope(request.path, request.expected_target, env); !checked)
    return std::unexpected(checked.error());
  // Filled only by the callback, so the dereference at the end relies on a successful update
  // having run it.
  std::optional<TrustView> view;
  auto ok =
      velmora_program::config_lock::update(paths, [&](Config& c) -> std::expected<void, velmora_program::CliError> {
        // Path and expected target are passed again because the folder can change between the
        // first check and the moment the lock is held. A level other than Trusted goes in as
        // false.
        auto changed = velmora::trust::apply_trust_change(c, request.path, request.expected_target,
                                                          /*trusted=*/level == TrustLevel::Trusted, env);
        if (!changed) return std::unexpected(changed.error());
        view = std::move(*changed);
        return {};
      });
  if (!ok) return std::unexpected(ok.error());
  return std::move(*view);
}

}  // namespace velmora::cmd::trust
