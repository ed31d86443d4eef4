/*
 * Decides what becomes of a message before it reaches the model. resolve_input takes the word
 * after a leading slash, refuses it if it belongs to the client or cannot run during a turn, and
 * hands the text on to be resolved. visual_workflow then works on a turn's list of skill contexts.
 */
#include "dovek-app-server/skills/admission.h"

#include <algorithm>
#include <optional>
#include <string>

#include "skills/builtin.h"
#include "skills/mentions.h"
#include "text/utf8.h"

namespace dovek_app_server::skills {

namespace v1 = dovek_protocol::v1;

namespace {

// The first word after a leading slash, white space right after the slash skipped.
std::optional<std::string_view> slash_word(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  size_t i = 1;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    const auto d = dovek_text::decode(text, i);
    const bool white = d.well_formed && dovek_text::is_white_space(d.c);
    // In "/  quit now" the word starts at index 3 and the blank at index 7 ends it, giving "quit".
    // Malformed bytes count as part of a word.
    if (start == std::string_view::npos) {
      if (!white) start = i;
    } else if (white) {
      return text.substr(start, i - start);
    }
    i += d.len;
  }
  if (start == std::string_view::npos) return std::nullopt;
  return text.substr(start);
}

v1::Error refusal(std::string_view word, std::string_view tail) {
  return v1::Error{v1::ErrorCode::InvalidParams, "/" + std::string(word) + std::string(tail)};
}

}  // namespace

std::expected<dovek_runtime::skills::SkillResolution, v1::Error> resolve_input(
    std::string_view text, bool steers, const dovek_runtime::skills::SkillPaths& paths,
    const dovek_config::Config& config) {
  if (auto word = slash_word(text)) {
    if (dovek_skills::is_reserved_command_name(*word)) {
      const bool server_run = *word == "loop" || *word == "megaplan" || *word == "megareview";
      // visualize passes in every case; loop, megaplan and megareview pass only when the message
      // opens a turn.
      if (*word != "visualize" && !(server_run && !steers))
        return std::unexpected(refusal(*word, " is a client action, not a message. Use the session controls."));
    }
    // Looked up only when steering, as a message that opens a turn may run the command through
    // resolve_message.
    if (steers && dovek_runtime::skills::resolve_user_command(paths, text))
      return std::unexpected(refusal(*word, " cannot run during a turn. Wait for the turn to finish."));
  }
  if (steers) return dovek_runtime::skills::resolve_skill_mentions(paths, config, text);
  return dovek_runtime::skills::resolve_message(paths, config, text);
}

std::expected<bool, v1::Error> visual_workflow(std::vector<dovek_session_store::skills::SkillContext>& contexts,
                                               bool requested) {
  constexpr std::string_view kVisualize = "visualize";
  const std::string id = "builtin:" + std::string(kVisualize);
  // An entry already there turns the workflow on even without a request, and keeps a second copy
  // from being added.
  if (std::ranges::any_of(contexts, [&](const auto& c) { return c.path == id; })) return true;
  if (!requested) return false;
  auto context = dovek_skills::builtin_context(kVisualize);
  if (!context)
    return std::unexpected(v1::Error{v1::ErrorCode::Internal, "The visual authoring workflow is unavailable."});
  contexts.push_back(std::move(*context));
  return true;
}

}  // namespace dovek_app_server::skills
