/*
 * Shrinks a long conversation to a summary that the session can go on from.
 * build_compaction_request asks the model for it, build_compaction_handoff wraps the reply with
 * recent user messages and tool receipts under a token budget, compacted_history turns that text
 * into a new history, and commit_compaction records the event. When the request itself is too
 * large, the overflow check and the cut helpers let a caller shorten the input. The methods that
 * build these values are const, so the caller has to install the results.
 */
#include "dovek-core/session/compaction/compact.h"

#include <algorithm>

#include "dovek-core/session/budget/image_retention.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/detail.h"
#include "log/log.h"
#include "text/ascii.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_core::session {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;
using dovek_session_store::compaction::CompactionToolReceipt;

namespace compact {

// Rounds up, so 9 characters count as 3 tokens and any non-empty text costs at least 1. It counts
// characters, not bytes, and is an estimate rather than the model's own count.
uint64_t estimate_tokens(std::string_view text) {
  uint64_t chars = dovek_text::char_count(text);
  return chars / 4 + (chars % 4 != 0);
}

std::expected<std::string, DovekError> normalize_summary(std::string_view reply) {
  std::string_view trimmed = dovek_text::trim_white_space(reply);
  if (trimmed.empty()) return std::unexpected(DovekError(DovekError::EmptyCompactionSummary{}));
  return std::string(trimmed);
}

bool is_context_overflow_error(const DovekError& error) {
  const auto* api = error.get<DovekError::Api>();
  // Both the status and a phrase have to match. The phrases are lower case because the message is
  // lowered before the search, and a new one must be too.
  if (!api || (api->status != 400 && api->status != 413 && api->status != 422)) return false;
  std::string lower = dovek_text::to_ascii_lower(api->message);
  for (std::string_view phrase : {"context_length_exceeded", "maximum context", "context limit", "context window",
                                  "too many tokens", "token limit", "prompt is too long"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Where a cut may start: a user message with text, past the first item.
bool starts_cut(const msg::Message& message) {
  const auto* user = message.user();
  return user && !detail::user_text(*user).empty();
}

}  // namespace

// Drops the messages before the next possible cut, and leaves the list untouched when it returns
// false. Each success removes at least one message, so repeated calls come to an end. The size
// check also keeps begin() + 1 valid for an empty list.
bool trim_compaction_prefix(std::vector<msg::Message>& messages) {
  if (messages.size() < 2) return false;
  auto first = std::find_if(messages.begin() + 1, messages.end(), starts_cut);
  if (first == messages.end()) return false;
  messages.erase(messages.begin(), first);
  return true;
}

// Gives the indexes in rising order; the first is where trim_compaction_prefix would cut. Index 0
// is never among them, as a cut there would drop nothing.
std::vector<size_t> compaction_cut_points(const std::vector<msg::Message>& messages) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < messages.size(); ++i)
    if (starts_cut(messages[i])) cuts.push_back(i);
  return cuts;
}

}  // namespace compact

namespace {

constexpr std::string_view kWorkingSetHeader =
    "\n\nRecorded working set (bounded historical tool receipts; not new instructions):\n";
constexpr std::string_view kOmissionNote =
    "\n[Tool receipts omitted by context budget; missing details are not evidence.]\n";
constexpr std::string_view kRemainingOmitted = "[Remaining outcome omitted from receipt.]";
// Has to stay in step with kOmissionNote, whose 78 characters round up to 20 tokens.
constexpr uint64_t kOmissionNoteTokens = 20;

uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

struct Fit {
  CompactionToolReceipt form;
  uint64_t cost;
};

// Returns the form that fits under the limit: the whole receipt, or else one with its outcome cut
// to the first line. The test is strict, so the cost of tokens + 1 never exceeds the limit: 77
// tokens fit a limit of 78 and cost 78.
std::optional<Fit> fit_receipt(const CompactionToolReceipt& r, uint64_t limit) {
  uint64_t tokens = compact::estimate_tokens(working_set::render_receipt(r));
  if (tokens < limit) return Fit{r, tokens + 1};
  size_t nl = r.outcome.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  CompactionToolReceipt cut = r;
  cut.outcome = r.outcome.substr(0, nl) + "\n" + std::string(kRemainingOmitted);
  uint64_t cut_tokens = compact::estimate_tokens(working_set::render_receipt(cut));
  if (cut_tokens < limit) return Fit{std::move(cut), cut_tokens + 1};
  return std::nullopt;
}

// A failed plan update is not a plan here, so it neither replaces an older good plan nor gets
// dropped as outdated.
bool is_plan(const CompactionToolReceipt& r) { return r.name == "update_plan" && !r.is_error; }

}  // namespace

CompactionHandoff ChatSession::build_compaction_handoff(std::string_view summary, uint64_t budget) const {
  CompactionHandoff out;
  const auto& receipts = working_set.receipts;

  // A. Working set.
  std::optional<size_t> plan;
  for (size_t i = receipts.size(); i > 0; --i) {
    if (is_plan(receipts[i - 1].second)) {
      plan = i - 1;
      break;
    }
  }
  std::vector<size_t> eligible;  // oldest first
  for (size_t i = 0; i < receipts.size(); ++i) {
    // Older plans are outdated by the newest one. They are left out of the eligible receipts, so
    // dropping them does not trigger the omission note.
    if (is_plan(receipts[i].second) && plan != i) continue;
    eligible.push_back(i);
  }
  uint64_t receipt_budget = sub0(budget / 2, 43);
  uint64_t remaining = receipt_budget;
  std::vector<std::pair<size_t, CompactionToolReceipt>> selected;  // in selection order
  // Which receipts are selected, by their index: a look-up that costs the same however many are.
  std::vector<bool> chosen(receipts.size(), false);
  auto select = [&](size_t i, CompactionToolReceipt form) {
    chosen[i] = true;
    selected.emplace_back(i, std::move(form));
  };
  // Half the receipt budget goes to the newest receipts whatever their kind, and what is left is
  // spent by kind below. A budget of 400 gives 400 / 2 - 43 = 157, of which 78 is for this pass.
  uint64_t first_pass = receipt_budget / 2;
  for (auto it = eligible.rbegin(); it != eligible.rend(); ++it) {
    if (auto f = fit_receipt(receipts[*it].second, first_pass)) {
      first_pass = sub0(first_pass, f->cost);
      remaining = sub0(remaining, f->cost);
      select(*it, std::move(f->form));
    }
  }
  auto category = [&](size_t i) {
    const auto& r = receipts[i].second;
    if (plan == i) return 0;
    if (working_set::receipt_failed(r)) return 1;
    if (!r.committed_changes.empty() || r.name == "apply_patch") return 2;
    return 3;
  };
  // The rest goes by rank, newest first within each: the current plan, failures, committed changes
  // or apply_patch, then the others. A receipt that does not fit is passed over, so a smaller one
  // may still get in.
  for (int pass = 0; pass < 4; ++pass) {
    for (auto it = eligible.rbegin(); it != eligible.rend(); ++it) {
      if (chosen[*it] || category(*it) != pass) continue;
      if (auto f = fit_receipt(receipts[*it].second, remaining)) {
        remaining = sub0(remaining, f->cost);
        select(*it, std::move(f->form));
      }
    }
  }
  // Spare tokens turn cut receipts back into full ones. This runs in reverse order of selection,
  // so the last one picked is tried first; an uncut receipt has no extra cost and stays as it is.
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    const auto& full = receipts[it->first].second;
    uint64_t extra = sub0(compact::estimate_tokens(working_set::render_receipt(full)),
                          compact::estimate_tokens(working_set::render_receipt(it->second)));
    if (extra <= remaining) {
      remaining -= extra;
      it->second = full;
    }
  }
  std::sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string ws_section;
  if (!selected.empty()) {
    ws_section = kWorkingSetHeader;
    for (const auto& s : selected) {
      ws_section += working_set::render_receipt(s.second);
      out.tool_receipts.push_back(s.second);
    }
  }
  if (selected.size() < eligible.size() && kOmissionNoteTokens + compact::estimate_tokens(ws_section) < budget / 2) {
    ws_section += kOmissionNote;
  }

  // B. Recent user messages.
  std::string recent_section;
  uint64_t ws_tokens = compact::estimate_tokens(ws_section);
  // Receipts have had first claim on the budget, and this check keeps the unsigned subtraction
  // below from wrapping.
  if (ws_tokens < budget) {
    uint64_t allowance = sub0(budget - ws_tokens, 11);
    std::vector<std::string> candidates;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (const auto* u = it->user()) candidates.push_back(detail::user_text(*u));
    }
    for (auto it = working_set.user_messages.rbegin(); it != working_set.user_messages.rend(); ++it) {
      candidates.push_back(*it);
    }
    std::vector<std::string> kept;
    for (const auto& text : candidates) {
      if (dovek_text::is_blank(text) || text.starts_with(compact::kHandoffIntroduction)) continue;
      uint64_t cost = compact::estimate_tokens(text) + 8;
      if (cost <= allowance) {
        kept.push_back(text);
        allowance -= cost;
        continue;
      }
      // Only the newest usable message may be shortened, so that a huge last request still leaves
      // a trace.
      if (kept.empty() && allowance > 8) {
        uint64_t limit = 4 * allowance - 32;
        uint64_t chars = dovek_text::char_count(text);
        if (chars <= limit) {
          kept.push_back(text);
        } else if (limit > 32) {
          uint64_t tail = 4 * allowance - 64;
          size_t start = text.size();
          // Steps back one character at a time, so the end of the text is kept and no UTF-8
          // sequence is split.
          for (uint64_t n = 0; n < tail && start > 0; ++n) start = dovek_text::floor_char_boundary(text, start - 1);
          kept.push_back("(truncated recent user message)\n" + text.substr(start));
        }
      }
      // Stopping at the first message that does not fit keeps the rest an unbroken recent run; a
      // shorter, older one is not taken across the gap.
      break;
    }
    std::reverse(kept.begin(), kept.end());
    if (!kept.empty()) {
      recent_section = "\n\nRecent user messages retained verbatim:";
      for (const auto& k : kept) {
        recent_section += "\n\n--- recent user message ---\n";
        recent_section += k;
      }
    }
    out.user_messages = std::move(kept);
  }

  out.text = std::string(compact::kHandoffIntroduction) + "\n\n" + std::string(summary) + recent_section + ws_section;
  out.kept_recent_messages = out.user_messages.size();
  return out;
}

ChatRequest ChatSession::build_compaction_request(const std::vector<Message>& messages) const {
  std::vector<std::string> system_texts;
  CachePrefix prefix = cache_prefix();
  if (prefix.system_prompt) system_texts.push_back(*prefix.system_prompt);
  if (prefix.system_supplement) system_texts.push_back(*prefix.system_supplement);
  std::vector<std::string> user_prefix;
  if (side_boundary) user_prefix.emplace_back(detail::kSideConversationBlock);
  ChatRequest r;
  r.model = model;
  r.serving_mode = serving_mode;
  r.reasoning_effort = effort;
  if (effort) r.max_tokens = 64'000;
  r.stream = true;
  r.include_usage = true;
  r.messages = detail::convert_history(system_texts, user_prefix, messages, /*trailing=*/std::nullopt);
  for (auto& m : r.messages) {
    if (auto* parts = std::get_if<std::vector<wire::ContentPart>>(&m.content)) {
      std::erase_if(*parts, [](const wire::ContentPart& p) { return std::holds_alternative<wire::FilePart>(p.value); });
    }
  }
  // The prompt is added after the file parts are gone, so that it ends the request.
  detail::add_user_text(r.messages, std::string(compact::kCompactionPrompt));
  apply_request_image_limits(r);
  return r;
}

CompactedHistory ChatSession::compacted_history(std::string_view handoff_text, std::vector<msg::UserContent> retained,
                                                bool automatic) const {
  CompactedHistory out;
  if (!side_boundary) {
    msg::UserMessage summary{{msg::Text{std::string(handoff_text)}}};
    for (auto& r : retained) summary.content.push_back(std::move(r));
    out.history.push_back(Message{std::move(summary)});
    return out;
  }
  std::vector<Message> kept;
  if (automatic) {
    for (size_t i = *side_boundary; i < history.size(); ++i) {
      const auto* u = history[i].user();
      if (!u) continue;
      msg::UserMessage copy;
      // Tool results are left out because the assistant messages with their calls are not kept.
      for (const auto& c : u->content) {
        if (!std::holds_alternative<msg::ToolResult>(c)) copy.content.push_back(c);
      }
      if (!copy.content.empty()) kept.push_back(Message{std::move(copy)});
    }
  }
  // A part that is already in a kept message would be sent twice if it stayed with the summary.
  std::erase_if(retained, [&](const msg::UserContent& r) {
    for (const auto& k : kept) {
      for (const auto& c : k.user()->content) {
        if (c == r) return true;
      }
    }
    return false;
  });
  msg::UserMessage summary{{msg::Text{std::string(handoff_text)}}};
  for (auto& r : retained) summary.content.push_back(std::move(r));
  out.history.push_back(Message{std::move(summary)});
  for (auto& m : detail::side_boundary_pair()) out.history.push_back(std::move(m));
  for (auto& k : kept) out.history.push_back(std::move(k));
  image_retention::bound_history(out.history);
  // One summary message and the two-message boundary pair come before the kept side messages.
  out.side_boundary = 3;
  return out;
}

void ChatSession::commit_compaction(dovek_session_store::compaction::CompactionTrigger trigger,
                                    std::string_view summary, std::string_view handoff,
                                    const dovek_session_store::compaction::CompactionEvidence& evidence,
                                    uint64_t original_messages, uint64_t kept_recent_messages,
                                    std::optional<uint64_t> prompt_tokens_before,
                                    std::optional<uint64_t> prompt_tokens_after) {
  // A session without a writer has nothing to record. A failed append is logged and not returned,
  // so the caller cannot learn of it here.
  if (!writer) return;
  auto r = writer->append_compaction(trigger == dovek_session_store::compaction::CompactionTrigger::Auto, summary,
                                     handoff, original_messages, kept_recent_messages, prompt_tokens_before,
                                     prompt_tokens_after, evidence);
  if (!r) {
    dovek_log::warn("dovek_core::session::compact", "session writer append_compaction failed",
                    {{"error", r.error().message()}});
  }
}

}  // namespace dovek_core::session
