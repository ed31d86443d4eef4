/*
 * Decodes the extraction model's JSON answer and keeps from it what the input's evidence backs up.
 * The describe functions fix the JSON shapes and the codec macros bind them to the types.
 * parse_extraction decodes the answer, counts what it proposes, then sends standing candidates to
 * standing_default and, when there is a project, accounts to task_account. Those two look up the
 * cited labels in the input and compare the words. A malformed answer fails as a whole, while an
 * unsupported candidate is dropped and counted as rejected.
 */
#include "memory/extraction_answer.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <set>
#include <utility>

#include "config/redaction.h"
#include "formats/record_shapes.h"
#include "log/log.h"
#include "memory/extraction.h"
#include "text/utf8.h"

namespace dovek_memory::extraction {

constexpr auto describe(dovek_formats::tag_t<Quote>) {
  using namespace dovek_formats;
  return record<Quote>("Quote", req("source", &Quote::source), req("quote", &Quote::quote)).deny_unknown_fields();
}

constexpr auto describe(dovek_formats::tag_t<TaskAccount>) {
  using namespace dovek_formats;
  using T = TaskAccount;
  // Only the title is required; an absent key or a null leaves the optional empty. A bare title
  // decodes and is refused later, in task_account.
  return record<T>("TaskAccount", req("title", &T::title), opt("supersedes", &T::supersedes),
                   opt("decision", &T::decision), opt("pending", &T::pending), opt("check", &T::check))
      .deny_unknown_fields();
}

namespace {

// A candidate's scope: its name, or the number of the scope in the order global, project.
struct CandidateScopeCodec {
  using Named = dovek_formats::EnumCodec<MemoryScope, dovek_formats::EnumForm::Json>;
  static void write(dovek_formats::Writer& w, MemoryScope v) { Named::write(w, v); }
  static void read(dovek_formats::In in, MemoryScope& out) {
    if (in.kind() != dovek_formats::json::Kind::U64) return Named::read(in, out);
    const uint64_t n = in.get_int<uint64_t>("u64");
    // Two names give the valid indexes 0 and 1, so 2 fails. The cast below relies on the
    // enumerators standing in the order of kScopeNames.
    if (n >= std::size(kScopeNames))
      in.fail("invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < " +
              std::to_string(std::size(kScopeNames)));
    out = static_cast<MemoryScope>(n);
  }
};

}  // namespace

constexpr auto describe(dovek_formats::tag_t<ExtractionCandidate>) {
  using namespace dovek_formats;
  using C = ExtractionCandidate;
  return record<C>("ExtractionCandidate", req<CandidateScopeCodec>("scope", &C::scope), req("category", &C::category),
                   req("evidence_ref", &C::evidence_ref), req("text", &C::text))
      .deny_unknown_fields();
}

constexpr auto describe(dovek_formats::tag_t<ExtractionTask>) {
  using namespace dovek_formats;
  // The outcome is decoded as plain text, so an unknown word does not fail the answer; it costs
  // the group its candidates in standing_default.
  return record<ExtractionTask>("ExtractionTask", req("outcome", &ExtractionTask::outcome),
                                req("candidates", &ExtractionTask::candidates))
      .deny_unknown_fields();
}

// No object fits both shapes: an account needs a title, which a group refuses as unknown, and a
// group needs an outcome, which an account refuses.
constexpr auto describe(dovek_formats::tag_t<ExtractionItem>) {
  return dovek_formats::untagged<ExtractionItem>("ExtractionItem", &ExtractionItem::value);
}

constexpr auto describe(dovek_formats::tag_t<ExtractionResponse>) {
  using namespace dovek_formats;
  return record<ExtractionResponse>("ExtractionResponse", req("tasks", &ExtractionResponse::tasks))
      .deny_unknown_fields();
}

}  // namespace dovek_memory::extraction

// The describe functions return auto, so their bodies must stand above any code that uses them.
DOVEK_DEFINE_RECORD_CODEC(dovek_memory::extraction::Quote);
DOVEK_DEFINE_RECORD_CODEC(dovek_memory::extraction::TaskAccount);
DOVEK_DEFINE_RECORD_CODEC(dovek_memory::extraction::ExtractionCandidate);
DOVEK_DEFINE_RECORD_CODEC(dovek_memory::extraction::ExtractionTask);
DOVEK_DEFINE_SHAPE_CODEC(dovek_memory::extraction::ExtractionItem);
DOVEK_DEFINE_RECORD_CODEC(dovek_memory::extraction::ExtractionResponse);

namespace dovek_memory::extraction {

namespace {

// A known outcome is enough: a candidate from a "failed" task is kept like one from a "success"
// task.
constexpr std::string_view kOutcomes[] = {"success", "partial", "failed", "uncertain", "not_applicable"};
// The task category is not listed, so a standing default cannot be counted as a published account.
constexpr std::string_view kCategories[] = {"preference", "fact", "workflow", "decision"};

bool is_accepted(std::string_view value, std::span<const std::string_view> accepted) {
  return std::ranges::find(accepted, value) != accepted.end();
}

std::string_view trimmed(std::string_view text) { return dovek_text::trim_white_space(text); }

// The limit counts bytes, not characters. Line breaks fall under the refused control characters,
// so a title cannot add a line to the account body, where each line after the first states a piece
// of evidence.
bool title_ok(std::string_view title) {
  if (title.empty() || title.size() > kMaxTitleBytes) return false;
  for (size_t i = 0; i < title.size();) {
    auto d = dovek_text::decode(title, i);
    if (d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F) || d.c == '<' || d.c == '>') return false;
    i += d.len;
  }
  return true;
}

// Every run of white space as one space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    if (dovek_text::is_white_space(d.c)) {
      if (!in_space) out += ' ';
      // The first white-space character of a run writes the space and the rest only keep the flag
      // set.
      in_space = true;
    } else {
      out.append(text.substr(i, d.len));
      in_space = false;
    }
    i += d.len;
  }
  return out;
}

// A quote only counts when the evidence holds it word for word and it shows nothing redacted.
bool append_quote(const Quote& quote, std::string& body, std::string_view label, std::string_view evidence) {
  std::string_view q = trimmed(quote.quote);
  // The search uses the quote before its white space is collapsed, so "Use two spaces" does not
  // match evidence that has two spaces after "Use".
  if (q.empty() || evidence.find(q) == std::string_view::npos || q.find(kRedactedMarker) != std::string_view::npos)
    return false;
  body += '\n';
  body += label;
  body += " [";
  body += quote.source;
  body += "]: ";
  body += collapse_white_space(q);
  return true;
}

// The episode number of "episode_N_assistant"; a leading "+" is taken as a number's sign.
std::optional<uint64_t> assistant_episode(std::string_view label) {
  constexpr std::string_view kHead = "episode_", kTail = "_assistant";
  // "episode_assistant" has both the head and the tail by sharing one underscore, but its 17 bytes
  // are below the 18 needed; without the size test the subtraction below would wrap.
  if (!label.starts_with(kHead) || !label.ends_with(kTail) || label.size() < kHead.size() + kTail.size())
    return std::nullopt;
  std::string_view digits = label.substr(kHead.size(), label.size() - kHead.size() - kTail.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits ends here as no episode.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The result points into the input's map, so it holds only while the input is unchanged; null
// means the label is unknown.
const EvidenceEntry* evidence_at(const ExtractionInput& input, std::string_view label) {
  auto it = input.evidence.find(std::string(label));
  return it == input.evidence.end() ? nullptr : &it->second;
}

std::optional<raw::MemoryCandidate> standing_default(const ExtractionInput& input, const ExtractionTask& task,
                                                     const ExtractionCandidate& c, bool project_scope) {
  std::string_view category = trimmed(c.category), text = trimmed(c.text);
  // The outcome belongs to the group but is tested for each candidate, so a bad one rejects them
  // one by one and each is logged and counted.
  if (!is_accepted(category, kCategories) || text.empty() || text.size() > kMaxCandidateTextBytes ||
      !is_accepted(trimmed(task.outcome), kOutcomes))
    return std::nullopt;
  if (dovek_config::redaction::contains_likely_secret(text)) return std::nullopt;
  const EvidenceEntry* entry = evidence_at(input, trimmed(c.evidence_ref));
  // A default must come from the user's own words; an observed check cannot support one.
  if (!entry || entry->is_check) return std::nullopt;
  if (c.scope == MemoryScope::Project && !project_scope) return std::nullopt;
  if (entry->text.find(text) == std::string::npos) return std::nullopt;
  // The id is built from the trimmed category and text, so copies that differ only in outer white
  // space get the same id and are later merged.
  return raw::MemoryCandidate{.id = raw::candidate_id(input.source, c.scope, category, text),
                              .scope = c.scope,
                              .category = std::string(category),
                              .text = std::string(text)};
}

// The superseded id travels beside the candidate because it is stored on the note, not on the
// candidate.
struct Account {
  raw::MemoryCandidate candidate;
  std::optional<std::string> supersedes;
};

// Builds the body line by line: title, decision, check, pending. One part that fails its test
// refuses the whole account.
std::optional<Account> task_account(const ExtractionInput& input, const TaskAccount& a) {
  std::string_view title = trimmed(a.title);
  if (!title_ok(title)) return std::nullopt;
  std::string body(title);
  std::optional<std::string> supersedes;
  // An id that was not shown to the model, or one given without a decision, is ignored and the
  // account can still stand. If the decision then fails, the account goes and the id with it.
  if (a.supersedes && a.decision && input.prior_account_ids.contains(*a.supersedes)) supersedes = *a.supersedes;
  if (a.decision) {
    const EvidenceEntry* entry = evidence_at(input, a.decision->source);
    if (!entry || entry->is_check || !append_quote(*a.decision, body, "User decision", entry->text))
      return std::nullopt;
  }
  if (a.check) {
    const EvidenceEntry* entry = evidence_at(input, *a.check);
    if (!entry || !entry->is_check) return std::nullopt;
    body += "\nObserved [" + *a.check + "]: " + entry->text;
  }
  if (a.pending) {
    auto n = assistant_episode(a.pending->source);
    if (!n) return std::nullopt;
    auto outcome = input.outcomes.find(*n);
    if (outcome == input.outcomes.end() || !append_quote(*a.pending, body, "Reported pending", outcome->second))
      return std::nullopt;
  }
  // A body equal to the title means no evidence was given. Size and secrets are tested on the
  // finished body, so the title, labels and check text count too.
  if (body == title || body.size() > kMaxAccountBodyBytes || dovek_config::redaction::contains_likely_secret(body))
    return std::nullopt;
  std::string id = raw::candidate_id(input.source, MemoryScope::Project, raw::kTaskCategory, body);
  return Account{.candidate = {.id = std::move(id),
                               .scope = MemoryScope::Project,
                               .category = std::string(raw::kTaskCategory),
                               .text = std::move(body)},
                 .supersedes = std::move(supersedes)};
}

size_t proposed_count(const ExtractionResponse& response) {
  size_t count = 0;
  for (const auto& item : response.tasks) {
    if (const auto* task = std::get_if<ExtractionTask>(&item.value)) count += task->candidates.size();
    else ++count;
  }
  return count;
}

void drop_repeated_ids(std::vector<raw::MemoryCandidate>& group) {
  std::set<std::string> seen;
  // The first of each id stays. The set is captured by reference so that copies of the predicate
  // share it.
  std::erase_if(group, [&](const raw::MemoryCandidate& c) { return !seen.insert(c.id).second; });
}

}  // namespace

std::expected<ExtractionOutcome, MemoryError> parse_extraction(const ExtractionInput& input, std::string_view answer,
                                                               bool project_scope) {
  // The size is taken before trimming, so white space counts towards the limit.
  if (answer.size() > kMaxAnswerBytes) return std::unexpected(MemoryError(MemoryError::EntryTooLarge{kMaxAnswerBytes}));
  std::string_view text = trimmed(answer);
  ExtractionOutcome outcome;
  if (text == kNoReply) {
    outcome.learning.abstentions = 1;
    return outcome;
  }
  auto response = dovek_formats::from_json<ExtractionResponse>(text);
  if (!response) return std::unexpected(MemoryError(std::move(response.error())));
  size_t proposed = proposed_count(*response);
  // Too many proposals refuse the whole answer instead of keeping the first five; one account plus
  // a group of five makes six.
  if (proposed > kMaxProposedCandidates)
    return std::unexpected(MemoryError(MemoryError::MalformedRaw{"too many extraction candidates"}));

  std::vector<raw::MemoryCandidate> global, project;
  std::set<std::string> superseded;
  for (const auto& item : response->tasks) {
    if (const auto* task = std::get_if<ExtractionTask>(&item.value)) {
      for (const auto& c : task->candidates) {
        auto kept = standing_default(input, *task, c, project_scope);
        // The warning carries the scope but not the candidate's text.
        if (!kept) {
          dovek_log::warn(kLogTarget, "memory extraction discarded a candidate that failed semantic validation",
                          {{"scope", scope_name(c.scope)}});
          continue;
        }
        (kept->scope == MemoryScope::Global ? global : project).push_back(std::move(*kept));
      }
    } else if (project_scope) {
      auto account = task_account(input, std::get<TaskAccount>(item.value));
      if (!account) continue;
      if (account->supersedes) superseded.insert(std::move(*account->supersedes));
      project.push_back(std::move(account->candidate));
    }
  }

  size_t kept = 0;
  for (auto [scope, group] : {std::pair{MemoryScope::Global, &global}, std::pair{MemoryScope::Project, &project}}) {
    drop_repeated_ids(*group);
    if (group->empty()) continue;
    for (const auto& c : *group) {
      // Counting has to come before the group is moved into the note.
      ++kept;
      if (c.category == raw::kTaskCategory) ++outcome.learning.published_accounts;
    }
    auto note = raw::RawMemoryNote::create(input.source, scope, std::move(*group));
    if (!note) return std::unexpected(std::move(note.error()));
    if (scope == MemoryScope::Project && !superseded.empty()) {
      // The ids are set after create has run, so the note is validated again. They exist only if
      // an account was kept, so the project group is not empty here.
      note->supersedes.assign(superseded.begin(), superseded.end());
      if (auto valid = note->validate(); !valid) return std::unexpected(std::move(valid.error()));
    }
    outcome.notes.push_back(std::move(*note));
  }
  outcome.learning.abstentions = proposed == 0 ? 1 : 0;
  // Includes repeats that were dropped and accounts skipped for want of a project: two equal
  // candidates give 2 - 1 = 1.
  outcome.learning.rejected_candidates = proposed > kept ? proposed - kept : 0;
  return outcome;
}

}  // namespace dovek_memory::extraction
