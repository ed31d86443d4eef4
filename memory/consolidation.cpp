#include "memory/consolidation.h"

#include <algorithm>

#include "config/redaction.h"
#include "formats/record.h"
#include "text/utf8.h"

namespace dovek_memory::consolidation {

constexpr auto describe(dovek_formats::tag_t<ConsolidationCandidate>) {
  using namespace dovek_formats;
  return record<ConsolidationCandidate>("ConsolidationCandidate", req("id", &ConsolidationCandidate::id),
                                        req("generated_at", &ConsolidationCandidate::generated_at),
                                        req("category", &ConsolidationCandidate::category),
                                        req("text", &ConsolidationCandidate::text));
}

// Only written: the user message's key order, the scope first.
constexpr auto describe(dovek_formats::tag_t<ConsolidationInput>) {
  using namespace dovek_formats;
  return record<ConsolidationInput>("ConsolidationInput", req("scope", &ConsolidationInput::scope),
                                    req("existing_learned", &ConsolidationInput::existing_learned),
                                    req("candidates", &ConsolidationInput::candidates));
}

constexpr auto describe(dovek_formats::tag_t<ConsolidationTopic>) {
  using namespace dovek_formats;
  return record<ConsolidationTopic>("ConsolidationTopic", req("title", &ConsolidationTopic::title),
                                    req("body", &ConsolidationTopic::body),
                                    req("source_ids", &ConsolidationTopic::source_ids))
      .deny_unknown_fields();
}

constexpr auto describe(dovek_formats::tag_t<ConsolidationResponse>) {
  using namespace dovek_formats;
  return record<ConsolidationResponse>("ConsolidationResponse", req("topics", &ConsolidationResponse::topics),
                                       req("consumed_source_ids", &ConsolidationResponse::consumed_source_ids))
      .deny_unknown_fields();
}

namespace {

std::unexpected<MemoryError> refused_answer(std::string_view text) {
  return std::unexpected(MemoryError(MemoryError::MalformedRaw{std::string(text)}));
}

bool title_valid(std::string_view title) {
  return !title.empty() && title.size() <= kMaxTitleBytes && title.find_first_of("\r\n") == std::string_view::npos &&
         title.front() != '#';
}

// No line may pass for a topic heading or a sources line of the rendering.
bool body_valid(std::string_view body) {
  if (body.empty() || body.size() > kMaxBodyBytes) return false;
  size_t at = 0;
  while (true) {
    const size_t nl = body.find('\n', at);
    std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("### ") || line.starts_with("Sources: ")) return false;
    if (nl == std::string_view::npos) return true;
    at = nl + 1;
  }
}

void append_topic(std::string& out, std::string_view title, std::string_view body, const std::set<std::string>& ids) {
  out.append("### ").append(title).append("\n\n").append(body).append("\n\nSources: ");
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out.append(", ");
    first = false;
    out.append(id);
  }
  out.append("\n\n");
}

}  // namespace

void append_learned_topic(std::string& out, std::string_view content, const std::vector<std::string_view>& ids) {
  out.append("### ").append(content).append("\n\nSources: ");
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(ids[i]);
  }
  out.append("\n\n");
}

std::expected<std::string, MemoryError> consolidation_prompt(const ConsolidationInput& input) {
  std::string text = dovek_formats::to_json(input);
  if (text.size() > kPromptLimit) return std::unexpected(MemoryError::EntryTooLarge{kPromptLimit});
  return text;
}

std::expected<ConsolidationResult, MemoryError> parse_consolidation_output(std::string_view answer,
                                                                           const std::set<std::string>& allowed_ids,
                                                                           const std::set<std::string>& supplied_ids) {
  if (answer.size() > kAnswerLimit) return std::unexpected(MemoryError::EntryTooLarge{kAnswerLimit});
  auto response = dovek_formats::from_json<ConsolidationResponse>(dovek_text::trim_white_space(answer));
  if (!response) return std::unexpected(MemoryError(std::move(response.error())));
  if (response->topics.size() > kMaxTopics) return refused_answer("too many consolidation topics");

  std::set<std::string> consumed(response->consumed_source_ids.begin(), response->consumed_source_ids.end());
  if (consumed.size() != response->consumed_source_ids.size() || consumed != supplied_ids)
    return refused_answer("consolidation must consume every supplied source exactly once");

  ConsolidationResult result;
  for (const ConsolidationTopic& topic : response->topics) {
    const std::string_view title = dovek_text::trim_white_space(topic.title);
    const std::string_view body = dovek_text::trim_white_space(topic.body);
    if (!title_valid(title) || !body_valid(body) || dovek_config::redaction::contains_likely_secret(title) ||
        dovek_config::redaction::contains_likely_secret(body))
      return refused_answer("consolidation topic failed validation");
    std::set<std::string> ids(topic.source_ids.begin(), topic.source_ids.end());
    const bool cited_known =
        std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return allowed_ids.contains(id); });
    if (ids.empty() || ids.size() != topic.source_ids.size() || !cited_known)
      return refused_answer("consolidation topic has invalid source IDs");
    append_topic(result.learned_text, title, body, ids);
  }
  if (result.learned_text.size() > kLearnedLimit) return std::unexpected(MemoryError::EntryTooLarge{kLearnedLimit});
  result.consumed_source_ids = std::move(consumed);
  result.topic_count = response->topics.size();
  return result;
}

}  // namespace dovek_memory::consolidation
