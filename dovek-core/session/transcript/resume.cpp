/*
 * Turns a loaded transcript back into a ChatSession. Resuming first refuses external sessions and
 * providers the config cannot resolve, then builds a fresh session and fills it by separate passes
 * over the same records, one each for the messages, the working set, the size after the last
 * compaction and the usage. Records are replayed in file order, and a compaction or model change
 * makes part of what came before it stale.
 */
#include "config/config.h"
#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/transcript/history.h"
#include "session-store/reader.h"

namespace dovek_core::session {

namespace fmt = dovek_session_store::format;
using fmt::ItemKind;
using fmt::SessionItem;

namespace {

constexpr std::string_view kExternalRefusal = "External sessions must be resumed by their own backend";

// Rebuilds the tool receipts, each tagged with the number of message records before its result.
// For User, Assistant, ToolResult the receipt gets index 2.
working_set::WorkingSet replay_working_set(const std::vector<SessionItem>& items) {
  working_set::WorkingSet ws;
  // Holds the calls of the latest assistant record. A result that matches none of them adds no
  // receipt but still counts as a message.
  std::vector<fmt::PersistedToolCall> pending;
  uint64_t index = 0;
  auto next = [&] { index = context_budget::saturating_add(index, 1); };
  for (const auto& item : items) {
    switch (item.kind()) {
      case ItemKind::Assistant:
        pending = item.get<ItemKind::Assistant>().tool_calls;
        next();
        break;
      case ItemKind::ToolResult: {
        const auto& t = item.get<ItemKind::ToolResult>();
        for (const auto& call : pending) {
          if (call.call_id != t.call_id) continue;
          ws.record_receipt(index, call.name, call.arguments, t.model_content.value_or(t.content), t.is_error,
                            t.shell_command, t.committed_changes);
          break;
        }
        next();
        break;
      }
      case ItemKind::Compaction:
        // The compaction itself counts as message 0, so the next one is 1. Calls made before it
        // are forgotten, and a late result for them finds no match.
        ws.install(item.get<ItemKind::Compaction>().evidence);
        pending.clear();
        index = 1;
        break;
      default:
        if (history::is_message_kind(item.kind())) next();
    }
  }
  return ws;
}

// Searches from the end, so the later of the two kinds decides: a compaction followed by a model
// change gives nothing, the reverse order gives the compaction's own figure, which may itself be
// absent.
std::optional<uint64_t> post_compaction_tokens(const std::vector<SessionItem>& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->kind() == ItemKind::ModelChanged) return std::nullopt;
    if (const auto* c = it->get_if<ItemKind::Compaction>()) return c->prompt_tokens_after;
  }
  return std::nullopt;
}

// Usage records carry running totals, so each overwrites the one before. The context size is kept
// apart from whether it is still known, since a later compaction or model change invalidates it
// without a new figure.
SessionUsage replay_usage(const std::vector<SessionItem>& items) {
  SessionUsage u;
  bool context_known = false;
  std::optional<uint64_t> context_value;
  std::optional<uint64_t> last_prompt;
  uint64_t prev_input = 0;
  uint64_t prev_revision = 0;
  for (const auto& item : items) {
    if (const auto* r = item.get_if<ItemKind::Usage>()) {
      if (r->last_prompt_tokens) {
        last_prompt = r->last_prompt_tokens;
        context_known = r->context_tokens.has_value();
      } else if (!r->context_tokens) {
        context_known = false;
      } else if (r->revision == prev_revision) {
        // The revision has not moved since the previous usage record, so the last prompt size
        // stays as it was.
        context_known = true;
      } else {
        context_known = true;
        // Derives the prompt size from the growth of the input total: 1000 before and 1500 now
        // gives 500. If the total shrank, the unsigned subtraction would wrap, so the size becomes
        // unknown.
        last_prompt =
            r->input_tokens >= prev_input ? std::optional<uint64_t>(r->input_tokens - prev_input) : std::nullopt;
      }
      context_value = r->context_tokens;
      u.estimated_input_tokens = r->estimated_input_tokens;
      u.cost_micros = r->cost_micros;
      u.auto_compact_threshold = r->auto_compact_threshold;
      u.input_tokens = r->input_tokens;
      u.output_tokens = r->output_tokens;
      u.cache_read_tokens = r->cache_read_tokens;
      u.cache_write_tokens = r->cache_write_tokens;
      u.revision = r->revision;
      u.last_effective_speed = r->last_effective_speed;
      prev_input = r->input_tokens;
      prev_revision = r->revision;
    } else if (item.kind() == ItemKind::ModelChanged) {
      context_known = false;
      u.estimated_input_tokens.reset();
      u.revision = context_budget::saturating_add(u.revision, 1);
    } else if (item.kind() == ItemKind::Compaction) {
      context_known = false;
      // Unlike a model change, a compaction also drops the last prompt size.
      last_prompt.reset();
      u.estimated_input_tokens.reset();
      u.revision = context_budget::saturating_add(u.revision, 1);
    }
  }
  u.context_tokens = context_known ? context_value : std::nullopt;
  u.last_prompt_tokens = last_prompt;
  return u;
}

}  // namespace

std::expected<ChatSession, DovekError> ChatSession::resume(const dovek_config::Config& config, std::string jwt,
                                                           dovek_session_store::reader::LoadedSession loaded) {
  bool external = loaded.meta.model_provider == "external";
  // One external record is enough to refuse the session, even when the header names another
  // provider.
  for (const auto& item : loaded.items) external = external || item.kind() == ItemKind::External;
  if (external) {
    return std::unexpected(
        DovekError(DovekError::Storage{fmt::StorageError::malformed_header(std::string(kExternalRefusal))}));
  }
  auto provider = config.resolve_model_provider(loaded.meta.model_provider);
  if (!provider) return std::unexpected(DovekError(DovekError::Configuration{std::move(provider.error())}));

  ChatSession s = with_provider(config, std::move(jwt), *provider);
  s.history = history::restore(loaded);
  s.working_set = replay_working_set(loaded.items);
  s.purpose = loaded.meta.profile == fmt::SessionProfile::Ask ? SessionPurpose::Ask : SessionPurpose::Dovek;
  // The prompt depends on the purpose, which must therefore be set first.
  s.system_prompt = std::string(prompt_for(*s.purpose));
  s.post_compaction_prompt_tokens = post_compaction_tokens(loaded.items);
  s.usage = replay_usage(loaded.items);
  s.model = loaded.meta.model;
  s.goal = std::move(loaded.goal);
  s.effort.reset();
  return s;
}

}  // namespace dovek_core::session
