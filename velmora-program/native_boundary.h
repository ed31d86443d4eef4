#pragma once

// The hidden commands through which a native client reads and changes saved state without a
// session, a tool runtime or a sign-in: one framed request on standard input, one framed answer
// on standard output. Also what the prompt-catalog answer reads for one project folder.

#include <expected>
#include <filesystem>
#include <optional>

#include "env/environment.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_runtime::skills {
struct SkillPaths;
}

namespace velmora_program {

inline constexpr size_t kSessionCatalogAnswerLimit = 524288;
inline constexpr size_t kSessionUpdateAnswerLimit = 4096;
inline constexpr size_t kSessionHistoryAnswerLimit = 16777216;
inline constexpr size_t kSessionAttachmentAnswerLimit = 1048576;
inline constexpr size_t kProjectAnswerLimit = 41943040;
inline constexpr size_t kProjectUpdateFrameLimit = 147456;
inline constexpr size_t kAgentCatalogAnswerLimit = 524288;
inline constexpr size_t kPromptCatalogAnswerLimit = 524288;
inline constexpr size_t kWorkspaceChangesAnswerLimit = 4259840;
inline constexpr size_t kWorkspaceChangesByteLimit = 4194304;
inline constexpr size_t kWorkspaceTrustLineLimit = 16384;
inline constexpr const char* kWorkspaceTrustFailed = "Workspace trust operation failed";
inline constexpr const char* kSessionCatalogFailed = "Unable to read the local session catalog";
inline constexpr const char* kSessionUpdateFailed = "Unable to update saved conversation";
inline constexpr const char* kSessionHistoryFailed = "Unable to read saved conversation";
inline constexpr const char* kSessionAttachmentFailed = "Unable to read saved image";
inline constexpr const char* kProjectCatalogFailed = "Unable to read this machine's projects";
inline constexpr const char* kProjectUpdateFailed = "Unable to change this machine's projects";

// Answers one request of `command` read from `in` on `out`. None when this program does not
// offer the command yet; otherwise success, or the command's one failure sentence (nothing is
// written then, unless the write itself failed part way).
[[nodiscard]] std::optional<std::expected<void, CliError>> run_native_boundary(NativeBoundaryCommand command, int in,
                                                                               int out);
// The same in `env` (the program's own in the other form).
[[nodiscard]] std::optional<std::expected<void, CliError>> run_native_boundary(NativeBoundaryCommand command, int in,
                                                                               int out,
                                                                               const dovek_env::Environment& env);

// Adds the `.agents/skills` folders from `canonical_folder` up to its repository root (nearest
// first; the folder's own alone outside a repository).
void project_skill_dirs(dovek_runtime::skills::SkillPaths& paths, const std::filesystem::path& canonical_folder);

// The project skill folders become exactly the folder's own ".agents/skills": no parent folder
// contributes, also not the repository root. None when the folder cannot be resolved.
void use_project_skill_dir(dovek_runtime::skills::SkillPaths& paths, const std::filesystem::path& folder);

}  // namespace velmora_program
