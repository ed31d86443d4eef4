/*
 * Turns memory store state into display text. The scope view reads through the ScopeReader
 * interface and returns the first error that stops it, with one exception: when the raw notes
 * cannot be listed because a deletion is pending, it succeeds with a notice. The job line relies
 * on the timestamp formatter, which answers out-of-range times with a fixed text instead of
 * failing.
 */
#include "dovek-chat/app/memory_view.h"

#include <chrono>
#include <cstdio>

#include "fs/path.h"

namespace dovek_chat::app::memory_view {

std::string format_timestamp(int64_t unix_seconds) {
  // The first second of year 0000 and the last of year 9999. Outside them "%04d" would no longer
  // give a plain four-digit year.
  constexpr int64_t kFirst = -62'167'219'200, kLast = 253'402'300'799;
  if (unix_seconds < kFirst || unix_seconds > kLast) return "invalid timestamp";
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  // Rounding down, not toward zero, keeps the time of day non-negative: -1 belongs to day -1 and
  // leaves 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

std::string active_job_line(const ActiveFailure& f) {
  return std::string("active ") + (f.operation == MemoryOperation::Consolidation ? "consolidation" : "extraction") +
         "/" + (f.scope == MemoryScope::Project ? "project" : "global") + " " + f.category + " at " +
         format_timestamp(f.at);
}

std::expected<ScopeView, velmora_program::CliError> scope_view(const ScopeReader& store, MemoryScope scope) {
  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(paths.error());
  const std::string curated = dovek_fs::path::path_to_text(paths->curated);
  auto raw = store.raw_memory_paths(scope);
  if (!raw) {
    // A deletion cut short can leave the raw notes unlistable: say so instead of failing.
    auto pending = store.has_pending_forget(scope);
    // If the pending question itself fails, its error replaces the listing error. The listing
    // error is returned only when no deletion is pending.
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return std::unexpected(raw.error());
    return ScopeView{.curated_file = curated, .text = std::string(kPendingDeletionNotice), .raw_notes = {}};
  }
  ScopeView view{.curated_file = curated, .text = {}, .raw_notes = {}};
  for (const auto& note : *raw) view.raw_notes.push_back(dovek_fs::path::path_to_text(paths->folder / note));
  if (store.finishes_deletions()) {
    // The label must match the form finish_pending_forget expects: a project with key "k1" becomes
    // "project-k1".
    const std::string label = scope == MemoryScope::Global ? "global" : "project-" + store.project_key();
    if (auto done = store.finish_pending_forget(label); !done) return std::unexpected(done.error());
  } else {
    // A store that may not finish deletions refuses the view while one is pending, so the curated
    // text of a half-deleted scope is not shown.
    auto pending = store.has_pending_forget(scope);
    if (!pending) return std::unexpected(pending.error());
    if (*pending) return std::unexpected(store.pending_forget_error(scope));
  }
  auto text = store.read_curated(scope);
  if (!text) return std::unexpected(text.error());
  view.text = std::move(*text);
  return view;
}

}  // namespace dovek_chat::app::memory_view
