/*
 * Settles whether the current folder is trusted for a run and which project skill folders it may
 * load. resolve_workspace_trust picks a rule from the command: no decision, a check of the flag
 * and the saved entries, or the terminal flow that may also ask and save. Both deciding paths get
 * their folder from trust_target, so they judge the same root. project_skill_roots does not look
 * at trust for the chat, ExecArgs or Cron, so for those the decision has to be made first.
 */
#include "velmora-program/run_trust.h"

#include <system_error>

#include "config/config.h"
#include "config/paths.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "velmora-program/config_lock.h"

namespace velmora_program::run_trust {

namespace {

using dovek_config::Config;
using dovek_config::trust::TrustLevel;
using dovek_config::trust::TrustTarget;

// Check never asks a question and fails without the flag or a saved trusted entry; Interactive may
// ask.
enum class Rule { None, Check, Interactive };

Rule rule_for(const Commands* command) {
  if (!command) return Rule::Interactive;
  const auto& v = command->value;
  if (std::holds_alternative<ExecArgs>(v) || std::holds_alternative<PluginArgs>(v) ||
      std::holds_alternative<Commands::Cron>(v))
    return Rule::Check;
  // get_if gives null for any other command, so listen is read only for AppServerArgs. Transports
  // other than Stdio fall through to None.
  if (auto* a = std::get_if<AppServerArgs>(&v); a && a->listen == ListenTransport::Stdio) return Rule::Check;
  return Rule::None;
}

[[nodiscard]] std::expected<std::filesystem::path, CliError> current_folder() {
  auto cwd = dovek_fs::path::current_dir();
  if (!cwd) return std::unexpected(CliError(cwd.error().message()));
  return std::move(*cwd);
}

[[nodiscard]] std::expected<Decision, CliError> interactive(const TrustInputs& in) {
  // Comes before the flag, so --trust-workspace does not let the chat start without a terminal.
  if (!in.stdout_is_terminal)
    return std::unexpected(CliError("stdout is not a TTY; use 'velmora exec' for non-interactive use"));
  auto target = trust_target(std::nullopt, *in.env);
  if (!target) return std::unexpected(target.error());
  std::string shown = dovek_fs::path::path_to_text(target->root);
  // The flag outranks even a saved untrusted entry, and nothing is written, so it counts for this
  // run only.
  if (in.trust_flag) return Trusted{shown};
  // The question is for folders without a saved entry; one saved as untrusted ends the run without
  // asking.
  if (auto source = in.config->trust_source(*target)) {
    if (source->level == TrustLevel::Trusted) return Trusted{shown};
    return std::unexpected(CliError("workspace is explicitly untrusted: " + shown +
                                    "\nrun `velmora trust add` to change its trust state"));
  }
  if (!in.ask) return std::unexpected(CliError("workspace was not trusted"));
  // A root without a file name, such as the top of a file system, is reported to the dialog as one
  // that cannot be saved.
  bool can_persist = dovek_fs::path::file_name(target->root).has_value();
  // Saving is left to ask, which may call the function more than once. It refers to this call's
  // locals, so it must not be kept after ask returns.
  auto answer = in.ask(*target, can_persist, [&] { return save_trust(*in.paths, *target); });
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::unexpected(CliError("workspace was not trusted"));
  return Trusted{shown};
}

}  // namespace

std::expected<Decision, CliError> resolve_workspace_trust(const TrustInputs& in) {
  switch (rule_for(in.command)) {
    case Rule::None:
      return NotNeeded{};
    case Rule::Check: {
      auto target = check_run_trust(*in.config, in.trust_flag, *in.env);
      if (!target) return std::unexpected(target.error());
      return Trusted{std::move(*target)};
    }
    case Rule::Interactive:
      break;
  }
  return interactive(in);
}

// A missing entry and an untrusted one give the same error here, unlike in the interactive flow.
std::expected<std::string, CliError> check_run_trust(const Config& config, bool trust_flag,
                                                     const dovek_env::Environment& env) {
  auto target = trust_target(std::nullopt, env);
  if (!target) return std::unexpected(target.error());
  std::string shown = dovek_fs::path::path_to_text(target->root);
  if (trust_flag) return shown;
  auto source = config.trust_source(*target);
  if (source && source->level == TrustLevel::Trusted) return shown;
  return std::unexpected(CliError("workspace is not trusted: " + shown +
                                  "\nrun `velmora trust add` or pass `--trust-workspace` for this run"));
}

std::expected<TrustTarget, CliError> trust_target(const std::optional<std::filesystem::path>& folder,
                                                  const dovek_env::Environment& env) {
  std::filesystem::path at;
  if (folder) {
    at = *folder;
  } else {
    auto cwd = current_folder();
    if (!cwd) return std::unexpected(cwd.error());
    at = std::move(*cwd);
  }
  auto target = dovek_config::trust::resolve_trust_target(at, env);
  if (!target) return std::unexpected(CliError(target.error().to_string()));
  return std::move(*target);
}

std::expected<std::string, CliError> require_trust_target(const std::optional<std::string>& target) {
  if (!target) return std::unexpected(CliError("workspace trust target is unavailable"));
  return *target;
}

// The edit goes to the Config that update hands over, so a Config loaded earlier does not show the
// new trust.
std::expected<void, CliError> save_trust(const dovek_config::paths::Paths& paths, const TrustTarget& target) {
  return config_lock::update(paths, [&](Config& c) -> std::expected<void, CliError> {
    if (auto ok = c.persist_trust(target.root, TrustLevel::Trusted); !ok)
      return std::unexpected(CliError(ok.error().to_string()));
    return {};
  });
}

// With ".git" in /r, the folder /r/a/b gives the skill folders of /r/a/b, /r/a and /r, in that
// order. They are not checked for existence.
std::vector<std::filesystem::path> skill_roots_from(const std::filesystem::path& canonical_cwd) {
  auto has_git = [](const std::filesystem::path& folder) {
    // Any kind of entry named ".git" counts, a plain file as well as a folder.
    return dovek_fs::file::symlink_status(folder / ".git").has_value();
  };
  // The repository root is the nearest folder holding ".git"; without one, the folder itself.
  std::optional<std::filesystem::path> root;
  for (std::optional<std::filesystem::path> at = canonical_cwd; at; at = dovek_fs::path::parent(*at)) {
    if (has_git(*at)) {
      root = *at;
      break;
    }
  }
  std::vector<std::filesystem::path> roots;
  // Outside a repository no parent is searched, as nothing marks where the walk should stop.
  if (!root) {
    roots.push_back(canonical_cwd / ".agents" / "skills");
    return roots;
  }
  for (std::optional<std::filesystem::path> at = canonical_cwd; at; at = dovek_fs::path::parent(*at)) {
    roots.push_back(*at / ".agents" / "skills");
    // Tested after the push so that the root's own folder is included; a start at the root gives
    // exactly one entry.
    if (dovek_fs::path::same_components(*at, *root)) break;
  }
  return roots;
}

std::expected<std::optional<std::vector<std::filesystem::path>>, CliError> project_skill_roots(
    const Config& config, const Commands* command, bool trust_flag, const dovek_env::Environment& env) {
  bool wanted = !command || std::holds_alternative<ExecArgs>(command->value) ||
                std::holds_alternative<Commands::Cron>(command->value);
  // rule_for asks no decision of Skills, so trust is looked up here. An untrusted folder is no
  // error: the command goes on without project skills.
  if (command && std::holds_alternative<Commands::Skills>(command->value)) {
    if (trust_flag) {
      wanted = true;
    } else {
      auto target = trust_target(std::nullopt, env);
      if (!target) return std::unexpected(target.error());
      wanted = config.trust_decision(*target) == TrustLevel::Trusted;
    }
  }
  if (!wanted) return std::nullopt;
  auto cwd = current_folder();
  if (!cwd) return std::unexpected(cwd.error());
  auto canonical = dovek_fs::file::real_path(*cwd);
  // An empty list, not none: the command may load project skills, but there is no folder to start
  // from.
  if (!canonical) return std::vector<std::filesystem::path>{};
  return skill_roots_from(*canonical);
}

}  // namespace velmora_program::run_trust
