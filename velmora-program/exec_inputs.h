#pragma once

// What a one-shot run gathers before its turn: the prompt from the argument and piped standard
// input, the effort option, the session it opens, and the user's skill and command folders.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/model_options.h"
#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
}
namespace dovek_config::paths {
class Paths;
}
namespace dovek_core::session {
class ChatSession;
}
namespace dovek_session_store::reader {
struct LoadedSession;
}

namespace velmora_program::exec_inputs {

using dovek_config::model_options::ReasoningEffort;

// Far more than any model's context can take: a larger input is refused before it is all read.
inline constexpr uint64_t kMaxPipedStdinBytes = 64 * 1024 * 1024;

// None when `fd` is a terminal or the input is empty; otherwise all of it, which must be UTF-8
// and at most kMaxPipedStdinBytes long.
[[nodiscard]] std::expected<std::optional<std::string>, CliError> read_piped_stdin(int fd = 0);

// An empty text counts as absent; both present join as argument, line feed, piped text.
std::optional<std::string> combine_prompt(std::optional<std::string> prompt, std::optional<std::string> piped);

// A text that is not blank is parsed as an effort; otherwise the configured one.
[[nodiscard]] std::expected<std::optional<ReasoningEffort>, CliError> effort_override(
    const std::optional<std::string>& text, std::optional<ReasoningEffort> configured);

struct OpenOptions {
  std::string jwt;
  std::string account;
  std::optional<std::string> resume;
  bool ephemeral = false;
  std::optional<std::filesystem::path> cwd;  // the process's when none
  // The transcript of `resume` when the caller has read it already; read here otherwise.
  std::shared_ptr<dovek_session_store::reader::LoadedSession> loaded;
  // Given the store's retention as a job, runs it (beside the run, for one); inline when unset.
  std::function<void(std::function<void()>)> run_retention;
};

// Resumes the session of a prefix or starts a fresh one in the working folder; a fresh saved
// session above 500 transcripts triggers the store's retention, whose failure is ignored.
[[nodiscard]] std::expected<dovek_core::session::ChatSession, CliError> open_session(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config, OpenOptions options);

// True when the sessions folder holds more than 500 "*.jsonl" entries.
bool needs_retention(const std::filesystem::path& state_root);

}  // namespace velmora_program::exec_inputs

namespace velmora_program::exec_inputs {

// Create `<root>/skills` and `<root>/commands`; a failure is logged and otherwise ignored.
void ensure_skills_dir(const std::filesystem::path& root);
void ensure_commands_dir(const std::filesystem::path& root);

}  // namespace velmora_program::exec_inputs
