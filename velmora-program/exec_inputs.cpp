/*
 * Gathers what a one-shot run needs before its turn. Piped input is read and joined with the
 * prompt argument, the effort text is checked against the configured value, and open_session
 * either resumes a stored transcript or starts a fresh session. Failures along the way come back
 * as CliError, while retention and the creation of user folders are side work that never stops the
 * run. A retention job is handed out only once a fresh saved session has been opened.
 */
#include "velmora-program/exec_inputs.h"

#include <unistd.h>

#include <limits>
#include <system_error>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/session.h"
#include "fs/file.h"
#include "fs/path.h"
#include "log/log.h"
#include "session-store/format/storage_error.h"
#include "session-store/index.h"
#include "session-store/reader.h"
#include "text/text.h"
#include "text/utf8.h"

namespace velmora_program::exec_inputs {

// The checks run from cheap to costly: terminal, size, encoding, then emptiness. With the bound of
// 67108864 bytes, one more is requested, so a result of 67108865 bytes means too much and exactly
// 67108864 is still accepted.
std::expected<std::optional<std::string>, CliError> read_piped_stdin(int fd) {
  // Reading from a terminal would wait for the user to type, so a run without a pipe must leave
  // here first.
  if (::isatty(fd) == 1) return std::nullopt;
  // One byte past the bound tells input at the bound from more: an endless stream ends here
  // instead of taking all memory.
  auto text = dovek_fs::file::read_at_most(fd, kMaxPipedStdinBytes + 1);
  if (!text) return std::unexpected(CliError(text.error().message()));
  if (text->size() > kMaxPipedStdinBytes)
    return std::unexpected(CliError("piped stdin is larger than " + std::to_string(kMaxPipedStdinBytes) + " bytes"));
  if (!dovek_text::is_valid_utf8(*text)) return std::unexpected(CliError("stream did not contain valid UTF-8"));
  if (text->empty()) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> combine_prompt(std::optional<std::string> prompt, std::optional<std::string> piped) {
  if (prompt && prompt->empty()) prompt.reset();
  if (piped && piped->empty()) piped.reset();
  // The piped text is not trimmed: "explain" and "a\nb\n" give "explain\na\nb\n". Empty texts were
  // reset above, so no stray line feed appears when just one side has content.
  if (prompt && piped) return *prompt + "\n" + *piped;
  if (prompt) return prompt;
  return piped;
}

std::expected<std::optional<ReasoningEffort>, CliError> effort_override(const std::optional<std::string>& text,
                                                                        std::optional<ReasoningEffort> configured) {
  // Blank text falls back to the configured effort, but text that fails to parse is an error, so a
  // mistyped option is not silently replaced by the configured value.
  if (!text || dovek_text::is_blank(*text)) return configured;
  auto parsed = ReasoningEffort::from_str(*text);
  if (!parsed) return std::unexpected(CliError(parsed.error().to_string()));
  return *parsed;
}

// A folder that cannot be listed counts as not needing retention. The scan stops at the 501st
// match, so a large folder is not walked to its end; exactly 500 gives false.
bool needs_retention(const std::filesystem::path& state_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(state_root / "sessions", ec);
  if (ec) return false;
  size_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name == "..") continue;
    size_t dot = name.rfind('.');
    // Only the part after the last dot is compared: "a.b.jsonl" counts, while ".jsonl" has its dot
    // at position 0 and does not.
    if (dot == std::string::npos || dot == 0) continue;
    if (name.compare(dot + 1, std::string::npos, "jsonl") != 0) continue;
    if (++count > 500) return true;
  }
  return false;
}

std::expected<dovek_core::session::ChatSession, CliError> open_session(const dovek_config::paths::Paths& paths,
                                                                       const dovek_config::Config& config,
                                                                       OpenOptions options) {
  namespace rs = dovek_runtime::session;
  // Resuming ignores `cwd`, `ephemeral` and `run_retention`; those apply to a fresh session alone.
  if (options.resume) {
    if (!options.loaded) {
      auto path = dovek_session_store::index::resolve_prefix(paths, *options.resume);
      if (!path) return std::unexpected(CliError(path.error().message()));
      auto loaded = dovek_session_store::reader::load_before(*path, std::numeric_limits<uint64_t>::max());
      if (!loaded) return std::unexpected(CliError(loaded.error().message()));
      options.loaded = std::make_shared<dovek_session_store::reader::LoadedSession>(std::move(*loaded));
    }
    // The transcript is moved out of the shared object, so a caller that kept its own pointer to
    // `loaded` must not use the contents afterwards.
    auto session = rs::resumed_session(paths, config, std::move(options.jwt), std::move(options.account),
                                       std::move(*options.loaded));
    if (!session) return std::unexpected(CliError(session.error().to_string()));
    return std::move(*session);
  }
  std::filesystem::path cwd;
  if (options.cwd) {
    cwd = *options.cwd;
  } else {
    auto current = dovek_fs::path::current_dir();
    if (!current) return std::unexpected(CliError(current.error().message()));
    cwd = std::move(*current);
  }
  auto persistence = options.ephemeral ? rs::SessionPersistence::Ephemeral : rs::SessionPersistence::SavedForAccount;
  auto session = rs::fresh_session(paths, config, std::move(options.jwt), std::move(options.account), cwd.string(),
                                   /*model=*/std::nullopt, persistence);
  if (!session) return std::unexpected(CliError(session.error().to_string()));
  if (!options.ephemeral && needs_retention(paths.root())) {
    // Listed now, before the session's transcript exists; judged beside the run.
    auto listing = dovek_session_store::index::list_for_retention(paths);
    // The job owns copies of the paths and the listing because `run_retention` may run it after
    // this function has returned. A failed listing turns the job into a no-op.
    auto retain = [paths, listing = std::move(listing)] {
      if (listing) (void)dovek_session_store::index::apply_retention(paths, *listing);
    };
    if (options.run_retention) options.run_retention(std::move(retain));
    else retain();
  }
  return std::move(*session);
}

}  // namespace velmora_program::exec_inputs

namespace velmora_program::exec_inputs {

namespace {

// create_directories reports no error for a folder that already exists, so repeated runs log
// nothing.
void ensure_dir(const std::filesystem::path& dir, std::string_view warning) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) return;
  std::string error = ec.message();
  std::string path = dir.string();
  dovek_log::warn("velmora::cmd::registry_build", warning, {{"error", error}, {"path", path}});
}

}  // namespace

void ensure_skills_dir(const std::filesystem::path& root) {
  ensure_dir(root / "skills", "skills directory creation failed; skills discovery will continue");
}

void ensure_commands_dir(const std::filesystem::path& root) {
  ensure_dir(root / "commands", "commands directory creation failed; command discovery will continue");
}

}  // namespace velmora_program::exec_inputs
