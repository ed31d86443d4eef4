/*
 * Creates chat sessions and carries out the changes that affect a session as a whole: model,
 * effort, token, purpose and the turn into a side conversation. Creation resolves the provider and
 * copies the configuration into the session's fields; a writer is attached later by the owner.
 * Where a writer is involved, the record is written first and the fields change only if that
 * succeeded. A side conversation has no writer and marks where its own history starts with
 * side_boundary.
 */
#include "dovek-core/session/chat_session.h"

#include "config/config.h"
#include "dovek-core/gateway/chat/retry_open.h"
#include "dovek-core/session/budget/image_retention.h"
#include "dovek-core/session/detail.h"
#include "dovek-core/session/side_conversations/side_setup.h"
#include "dovek-core/session/transcript/history.h"
#include "formats/digest.h"
#include "text/utf8.h"

namespace dovek_core::session {

namespace msg = mirel_core::completion::message;
using dovek_session_store::format::StorageError;

namespace {

constexpr std::string_view kSideBoundaryUser =
    "Side conversation boundary. All earlier conversation is reference-only. Wait for a new side question; do not "
    "resume inherited work.";
constexpr std::string_view kSideBoundaryAssistant = "Ready for a side question.";

// No redirects, a 30-second connection limit, no whole-request limit.
dovek_http::Client session_client() { return dovek_core::gateway::chat::retry_open::chat_client(); }

// Expects a hex digit; other characters are not detected and give a meaningless value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

// Leaves the fields at their defaults, so with_provider fills in what a usable session needs.
ChatSession::ChatSession(dovek_http::Client client) { http_client = std::move(client); }
ChatSession::ChatSession(ChatSession&&) noexcept = default;
ChatSession& ChatSession::operator=(ChatSession&&) noexcept = default;
ChatSession::~ChatSession() = default;

ChatSession ChatSession::with_provider(const dovek_config::Config& config, std::string jwt,
                                       const dovek_config::ResolvedModelProvider& provider) {
  ChatSession s(session_client());
  s.provider_name = provider.id;
  s.provider_base_url = provider.base_url;
  s.ollama = provider.kind == dovek_config::ModelProviderKind::Ollama;
  s.jwt = std::move(jwt);
  s.model = config.default_model;
  s.managed_agents_url = std::string(config.resolved_managed_agents_url());
  s.system_prompt = std::string(dovek_prompt());
  s.model_context_windows = config.model_context_windows;
  s.auto_compact_enabled = config.auto_compact_enabled;
  s.auto_compact_threshold_percent = config.auto_compact_threshold_percent;
  s.compact_keep_recent_user_tokens = config.compact_keep_recent_user_tokens;
  // The configured service tier is ignored for Ollama, which gets the standard mode.
  s.serving_mode = s.ollama ? ServingMode(ServingMode::Standard) : config.service_tier;
  return s;
}

std::expected<ChatSession, DovekError> ChatSession::create(const dovek_config::Config& config, std::string jwt) {
  auto provider = config.resolve_model_provider(config.default_model_provider);
  if (!provider) return std::unexpected(DovekError(DovekError::Configuration{std::move(provider.error())}));
  return with_provider(config, std::move(jwt), *provider);
}

void ChatSession::set_effort(std::optional<ReasoningEffort> e) {
  // A model with a forced effort overrides the caller's choice, including a request for none.
  if (auto forced = side_setup::forced_effort(model)) e = forced;
  effort = e;
}

void ChatSession::set_jwt(std::string_view token) {
  if (jwt == token) return;
  jwt.assign(token);
}

std::array<uint8_t, 32> ChatSession::credential_identity() const {
  std::string hex = dovek_formats::sha256_hex(jwt);
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    // Two hex digits make one byte: a and 3 give 10 * 16 + 3 = 163. The 64 digits of a SHA-256
    // fill the 32 bytes exactly.
    out[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  }
  return out;
}

std::expected<void, StorageError> ChatSession::switch_model(std::string_view new_model) {
  // Switching to the current model writes no record and keeps the effort, capacity and
  // calibration.
  if (new_model == model) return {};
  if (writer) {
    // Unlike a history commit, a failed write here stops the change and is returned, so the
    // session stays on the old model with its history intact.
    if (auto r = writer->materialize(); !r) return r;
    if (auto r = writer->append_model_changed(new_model); !r) return r;
  }
  history::strip_reasoning(history);
  model.assign(new_model);
  // Capacity, image support, calibration and token figures were learned for the old model and
  // would give wrong limits for the new one, so they must be found again.
  capacity.reset();
  accepts_images.reset();
  context_budget.calibration.reset();
  post_compaction_prompt_tokens.reset();
  usage.estimated_input_tokens.reset();
  // Must follow the assignment of model, as it looks up the new name. An effort chosen earlier is
  // dropped.
  effort = side_setup::forced_effort(model);
  return {};
}

std::expected<void, StorageError> ChatSession::initialize_profile(SessionPurpose p) {
  // The purpose can be set once, before any message, as it decides the system prompt the
  // conversation runs under.
  if (!history.empty() || purpose) {
    return std::unexpected(StorageError::malformed_header("Session purpose is immutable after initialization"));
  }
  if (!writer) {
    return std::unexpected(StorageError::malformed_header("Attach a fresh writer before selecting session purpose"));
  }
  if (writer->is_materialized()) {
    return std::unexpected(StorageError::malformed_header("Cannot change a saved session purpose"));
  }
  auto profile = p == SessionPurpose::Ask ? dovek_session_store::format::SessionProfile::Ask
                                          : dovek_session_store::format::SessionProfile::Dovek;
  if (auto r = writer->initialize_profile(profile); !r) return r;
  // Set only after the profile is recorded, so a failed write leaves the session open to another
  // try.
  purpose = p;
  system_prompt = std::string(prompt_for(p));
  return {};
}

void ChatSession::begin_turn_result() {
  // In a side conversation the boundary moves up to the current end of the history at each turn;
  // other sessions have none and keep it so.
  if (side_boundary) side_boundary = history.size();
  turn_result.reset();
  turn_user_appended = false;
}

void ChatSession::bound_images() { image_index.bound(history); }

ChatSession ChatSession::into_side_conversation(ChatSession session) {
  // Without the writer nothing said from here on reaches the transcript of the session this came
  // from. The goal and usage are dropped as well, while the inherited history stays.
  session.writer.reset();
  session.goal.reset();
  session.usage = SessionUsage{};
  session.history.push_back(Message::user_text(std::string(kSideBoundaryUser)));
  session.history.push_back(Message::assistant_text(std::string(kSideBoundaryAssistant)));
  // Counted after the two messages are added, so they fall on the inherited side; an empty history
  // gives 2.
  session.side_boundary = session.history.size();
  return session;
}

std::expected<ChatSession, DovekError> ChatSession::new_side_conversation(const dovek_config::Config& config,
                                                                          std::string jwt, SessionPurpose p) {
  auto s = create(config, std::move(jwt));
  if (!s) return s;
  s->system_prompt = std::string(prompt_for(p));
  return into_side_conversation(std::move(*s));
}

namespace detail {

std::vector<Message> side_boundary_pair() {
  return {Message::user_text(std::string(kSideBoundaryUser)),
          Message::assistant_text(std::string(kSideBoundaryAssistant))};
}

std::string user_text(const msg::UserMessage& m) {
  std::string out;
  bool first = true;
  for (const auto& c : m.content) {
    const auto* t = std::get_if<msg::Text>(&c);
    if (!t) continue;
    // A flag and not a test for empty output, so an empty first text still gets its separator.
    // Parts other than text are skipped: a, an image and b give a and b on two lines.
    if (!first) out += '\n';
    out += t->text;
    first = false;
  }
  return out;
}

}  // namespace detail

}  // namespace dovek_core::session
