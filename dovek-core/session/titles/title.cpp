#include "dovek-core/session/titles/title.h"

#include "config/redaction.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/detail.h"
#include "formats/record.h"
#include "session-store/overlay.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_core::session {

namespace reply {

struct GeneratedTitle {
  std::string title;
};
struct SuggestionReply {
  std::optional<std::string> suggestion;
};

}  // namespace reply

}  // namespace dovek_core::session

DOVEK_DECLARE_CODEC(dovek_core::session::reply::GeneratedTitle);
DOVEK_DECLARE_CODEC(dovek_core::session::reply::SuggestionReply);

namespace dovek_core::session {

namespace reply {

constexpr auto describe(dovek_formats::tag_t<GeneratedTitle>) {
  using namespace dovek_formats;
  return record<GeneratedTitle>("GeneratedTitle", req("title", &GeneratedTitle::title)).deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<SuggestionReply>) {
  using namespace dovek_formats;
  return record<SuggestionReply>("SuggestionReply", req("suggestion", &SuggestionReply::suggestion))
      .deny_unknown_fields();
}

}  // namespace reply

}  // namespace dovek_core::session

DOVEK_DEFINE_RECORD_CODEC(dovek_core::session::reply::GeneratedTitle);
DOVEK_DEFINE_RECORD_CODEC(dovek_core::session::reply::SuggestionReply);

namespace dovek_core::session {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;

namespace {

constexpr uint64_t kSideRequestMaxTokens = 2048;

bool has_forbidden_char(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = dovek_text::decode(s, i);
    if (d.c <= 0x1F || (d.c >= 0x7F && d.c <= 0x9F) || d.c == 0x2028 || d.c == 0x2029) return true;
    i += d.len;
  }
  return false;
}

}  // namespace

PreparedRequest ChatSession::title_request(std::string_view first_message) const {
  ChatRequest r;
  r.model = model;
  r.serving_mode = ServingMode::Standard;
  r.messages.push_back(wire::ChatMessage{"system", std::string(title::kTitlePrompt), std::nullopt, std::nullopt});
  r.messages.push_back(wire::ChatMessage{"user",
                                         std::string(dovek_text::first_chars(first_message, title::kFirstMessageChars)),
                                         std::nullopt, std::nullopt});
  r.max_tokens = kSideRequestMaxTokens;
  r.stream = true;
  r.reasoning_effort = effort;
  return PreparedRequest{std::move(r), provider_base_url, http_client, ollama};
}

std::optional<PreparedRequest> ChatSession::suggestion_request() const {
  ChatRequest r = build_request_with_history({}, plan_mode, history);
  r.tools.reset();
  std::vector<wire::ContentPart> side;
  size_t n = 0;
  for (auto& m : r.messages) {
    auto* parts = std::get_if<std::vector<wire::ContentPart>>(&m.content);
    if (!parts) continue;
    for (auto& p : *parts) {
      if (!std::holds_alternative<wire::ImagePart>(p.value) && !std::holds_alternative<wire::FilePart>(p.value))
        continue;
      std::string label = "Conversation attachment " + std::to_string(++n);
      side.push_back(wire::ContentPart{wire::TextPart{label}});
      side.push_back(std::exchange(p, wire::ContentPart{wire::TextPart{label}}));
    }
  }
  std::string json;
  wire::serialize_messages(r.messages, json);
  std::string data = "<completed_conversation>\n" + json + "\n</completed_conversation>";
  r.messages.clear();
  r.messages.push_back(
      wire::ChatMessage{"system", std::string(suggestion::kSuggestionPrompt), std::nullopt, std::nullopt});
  if (side.empty()) {
    r.messages.push_back(wire::ChatMessage{"user", std::move(data), std::nullopt, std::nullopt});
  } else {
    std::vector<wire::ContentPart> content;
    content.push_back(wire::ContentPart{wire::TextPart{std::move(data)}});
    for (auto& p : side) content.push_back(std::move(p));
    r.messages.push_back(wire::ChatMessage{"user", std::move(content), std::nullopt, std::nullopt});
  }
  r.max_tokens = kSideRequestMaxTokens;
  r.tool_choice.reset();
  return PreparedRequest{std::move(r), provider_base_url, http_client, ollama};
}

namespace title {

std::expected<std::string, DovekError> parse_title(std::string_view text) {
  auto invalid = [] { return std::unexpected(DovekError(DovekError::InvalidGeneratedTitle{})); };
  auto parsed = dovek_formats::from_json<reply::GeneratedTitle>(dovek_text::trim_white_space(text));
  if (!parsed) return invalid();
  auto normal = dovek_session_store::overlay::normalize_title(parsed->title);
  if (!normal) return invalid();
  if (dovek_text::char_count(*normal) > kMaxTitleChars) return invalid();
  if (dovek_config::redaction::contains_likely_secret(*normal)) return invalid();
  return *normal;
}

}  // namespace title

namespace suggestion {

std::optional<std::string> parse_suggestion(std::string_view text) {
  auto parsed = dovek_formats::from_json<reply::SuggestionReply>(text);
  if (!parsed || !parsed->suggestion) return std::nullopt;
  const std::string& s = *parsed->suggestion;
  if (has_forbidden_char(s)) return std::nullopt;
  std::string_view trimmed = dovek_text::trim_white_space(s);
  if (trimmed.empty() || dovek_text::char_count(trimmed) > kMaxSuggestionChars) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace suggestion

}  // namespace dovek_core::session
