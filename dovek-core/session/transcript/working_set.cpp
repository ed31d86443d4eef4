/*
 * Turns each committed tool result into a receipt and renders receipts as text blocks.
 * record_receipt passes long fields through receipt_excerpt before storing them, and
 * render_receipt prints the stored fields without shortening them again. A plan update that
 * succeeded is stored in normalized form instead of as an excerpt. Receipts are appended in call
 * order until install replaces the whole set.
 */
#include "dovek-core/session/transcript/working_set.h"

#include "execution-contracts/plans.h"
#include "formats/record.h"
#include "text/debug.h"
#include "text/utf8.h"

namespace dovek_core::session::working_set {

namespace {

constexpr std::string_view kFullResultPrefix = "Full tool result: ";
constexpr std::string_view kRecoveryOmitted =
    "[Full tool result recovery reference omitted: exceeds receipt limit; do not infer missing evidence.]\n";
constexpr std::string_view kMiddleOmitted = "\n[receipt excerpt; middle omitted]\n";
constexpr size_t kHeadChars = 2048;
constexpr size_t kLineScanBytes = 8192;

// Byte offsets of every character start, plus the end.
std::vector<size_t> char_starts(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    out.push_back(i);
    i += dovek_text::decode(s, i).len;
  }
  // The end offset makes size() - 1 the number of characters; empty text gives just {0}, so zero
  // characters.
  out.push_back(s.size());
  return out;
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += dovek_text::decode(s, i).len) ++n;
  return n;
}

// Returns an empty string when the arguments do not convert to a plan or cannot be normalized.
// record_receipt takes that as the sign to fall back to the raw arguments.
std::string plan_arguments(const dovek_formats::json::Value& arguments) {
  using dovek_execution_contracts::plans::PlanUpdate;
  auto update = dovek_formats::from_value<PlanUpdate>(arguments);
  if (!update) return {};
  auto normalized = PlanUpdate::normalized_for_display(std::move(*update));
  if (!normalized) return {};
  // The value tree orders keys ascending.
  return dovek_formats::json::to_value(*normalized).dump();
}

}  // namespace

std::string receipt_excerpt(std::string_view text) {
  std::string prefix;
  size_t first_break = text.find('\n');
  // An excerpt could cut so long a reference in the middle, so the whole line gives way to a
  // notice. The break is searched again because the old offset belonged to the longer text.
  if (first_break != std::string_view::npos && first_break > kLineScanBytes && text.starts_with(kFullResultPrefix)) {
    prefix = kRecoveryOmitted;
    text = text.substr(first_break + 1);
    first_break = text.find('\n');
  }
  auto starts = char_starts(text);
  size_t chars = starts.size() - 1;
  if (chars <= kExcerptChars) return prefix + std::string(text);
  size_t head = kHeadChars;
  if (first_break != std::string_view::npos && first_break < kLineScanBytes) {
    // The head grows to hold a long first line whole, and the + 1 keeps its line break. A first
    // line of 3,000 characters gives a head of 3,001 and leaves 1,095 for the tail.
    head = std::max(kHeadChars, count_chars(text.substr(0, first_break)) + 1);
  }
  // A long first line can cover the whole text, as with 5,000 characters and a final break. Then
  // nothing is omitted, and starts[head] below stays within the text.
  if (head >= chars) return prefix + std::string(text);
  std::string out = std::move(prefix);
  out.append(text.substr(0, starts[head]));
  out.append(kMiddleOmitted);
  // A head of 4,096 characters or more leaves no room for a tail, and the unsigned subtraction
  // would wrap.
  if (head < kExcerptChars) out.append(text.substr(starts[chars - (kExcerptChars - head)]));
  return out;
}

void WorkingSet::record_receipt(uint64_t position, std::string_view name, const dovek_formats::json::Value& arguments,
                                std::string_view result, bool is_error,
                                const std::optional<dovek_session_store::shell_command::ShellCommand>& shell,
                                const std::vector<std::string>& committed_changes) {
  CompactionToolReceipt r;
  r.name = std::string(name);
  if (name == "update_plan" && !is_error) r.arguments = plan_arguments(arguments);
  // Still empty here means another tool, a failed plan update or arguments that are no valid plan.
  if (r.arguments.empty()) r.arguments = receipt_excerpt(arguments.dump());
  r.outcome = receipt_excerpt(result);
  r.is_error = is_error;
  if (shell) {
    r.shell_state = shell->state;
    if (name != "shell") r.source_command = receipt_excerpt(shell->command);
  }
  r.committed_changes = committed_changes;
  receipts.emplace_back(position, std::move(r));
}

void WorkingSet::install(const dovek_session_store::compaction::CompactionEvidence& evidence) {
  receipts.clear();
  for (const auto& r : evidence.tool_receipts) receipts.emplace_back(0, r);
  user_messages = evidence.user_messages;
}

bool receipt_failed(const CompactionToolReceipt& receipt) {
  if (receipt.is_error) return true;
  if (!receipt.shell_state) return false;
  const auto* exited = std::get_if<dovek_session_store::shell_command::ShellExited>(&receipt.shell_state->value);
  // A missing code stands for a signal. A command still running leaves exited null and does not
  // count as failed.
  return exited && (!exited->code || *exited->code != 0);
}

std::string render_receipt(const CompactionToolReceipt& receipt) {
  std::string out = "\nTool: ";
  out += receipt.name;
  out += " (";
  // The shell state wins over is_error: a receipt with both set shows the process or exit code,
  // not "failed".
  if (receipt.shell_state) {
    if (const auto* running =
            std::get_if<dovek_session_store::shell_command::ShellRunning>(&receipt.shell_state->value)) {
      out += "process " + std::to_string(running->process_id) + " running";
    } else {
      // std::get throws on a wrong alternative, so this branch relies on ShellExited being the
      // only state besides ShellRunning.
      const auto& exited = std::get<dovek_session_store::shell_command::ShellExited>(receipt.shell_state->value);
      if (exited.code) out += "command exited with code " + std::to_string(*exited.code);
      else out += "command terminated by signal";
    }
  } else {
    out += receipt.is_error ? "failed" : "succeeded";
  }
  out += ")";
  if (receipt.source_command) {
    out += "\nCommand: ";
    out += *receipt.source_command;
  }
  if (!receipt.committed_changes.empty()) {
    out += "\nCommitted file changes: [";
    for (size_t i = 0; i < receipt.committed_changes.size(); ++i) {
      if (i) out += ", ";
      out += dovek_text::debug_quoted(receipt.committed_changes[i]);
    }
    out += "]";
  }
  out += "\nArguments: ";
  out += receipt.arguments;
  out += "\nOutcome: ";
  out += receipt.outcome;
  out += "\n";
  return out;
}

}  // namespace dovek_core::session::working_set
