/*
 * Turns the paths touched by a tool call into a reminder that names instruction files not yet
 * reported. `observe_paths` picks a scope root for each path, walks from there down to the path's
 * directory, and gathers the canonical path of the first usable file in each folder. `seen_`
 * carries the state between calls: it starts as a copy of `initial_`, grows by what was really
 * written into a reminder, and falls back to `initial_` on `reset`.
 */
#include "project-instructions/nested.h"

#include <algorithm>
#include <string_view>

#include "fs/path.h"
#include "log/log.h"
#include "text/text.h"

namespace dovek_project_instructions::nested {

namespace fs = std::filesystem;
using dovek_fs::path::components;
using dovek_fs::path::starts_with_components;

namespace {

constexpr std::string_view kHeader =
    "<project_instruction_reminder>\n"
    "Before continuing work in the scopes reached by the preceding filesystem tool call, read and follow these "
    "instruction files using `read_file`:\n";
constexpr std::string_view kFooter = "</project_instruction_reminder>";
// The closing tag is reserved up front, so adding it can never push the reminder over the budget.
constexpr size_t kMaxBeforeFooter = INSTRUCTION_BUDGET - kFooter.size();

// One spelling per path, so that repeated or trailing separators compare equal.
fs::path normalized(const fs::path& p) {
  fs::path out;
  for (const auto& c : components(p)) out /= c;
  return out;
}

}  // namespace

NestedProjectInstructions::NestedProjectInstructions(WorkspaceContext workspace, const std::vector<fs::path>& initial,
                                                     bool enabled)
    : workspace_(std::move(workspace)), enabled_(enabled) {
  // Stored in the same spelling as the keys in `observe_paths`; otherwise a file already in the
  // prompt could be reported.
  for (const auto& p : initial) initial_.insert(normalized(p));
  seen_ = initial_;
}

// The deepest root that holds `dir` wins. With workspace /w and project root /w/p, /w/p/x belongs
// to /w/p, while a project root above the workspace never replaces it.
std::optional<fs::path> NestedProjectInstructions::scope_root(const fs::path& dir) const {
  std::optional<fs::path> best;
  size_t first_considered = 0;
  if (starts_with_components(dir, workspace_.root)) {
    best = workspace_.root;
  } else {
    for (size_t i = 0; i < project_roots_.size(); ++i) {
      if (starts_with_components(dir, project_roots_[i])) {
        best = project_roots_[i];
        first_considered = i + 1;
        break;
      }
    }
    if (!best) return std::nullopt;
  }
  size_t best_depth = components(*best).size();
  for (size_t i = first_considered; i < project_roots_.size(); ++i) {
    if (!starts_with_components(dir, project_roots_[i])) continue;
    size_t depth = components(project_roots_[i]).size();
    if (depth >= best_depth) {
      best = project_roots_[i];
      best_depth = depth;
    }
  }
  return best;
}

std::optional<std::string> NestedProjectInstructions::observe_paths(const std::vector<fs::path>& paths) {
  if (!enabled_) return std::nullopt;
  std::vector<std::string> warnings;
  std::vector<fs::path> found;
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path dir = p;
    // A path that is missing or cannot be examined counts as a file, so its parent is searched.
    if (!fs::is_directory(p, ec)) dir = dovek_fs::path::parent(p).value_or(p);
    if (dir.empty()) dir = p;
    auto root = scope_root(dir);
    if (!root) continue;
    auto below = components(dir);
    size_t root_depth = components(*root).size();
    fs::path current = *root;
    // The test for the end comes after the lookup, so `dir` itself is searched too: root /w and
    // `dir` /w/a/b visit /w, /w/a and /w/a/b.
    for (size_t i = root_depth;; ++i) {
      for (std::string_view name : INSTRUCTION_FILE_NAMES) {
        auto file = read_candidate(current / name, *root, INSTRUCTION_BUDGET, warnings);
        if (!file) continue;
        fs::path key = normalized(file->canonical_path);
        if (!seen_.contains(key)) found.push_back(std::move(key));
        // Stops even when the file was seen before, so a lower-ranked name in that folder is not
        // offered instead.
        break;
      }
      if (i >= below.size()) break;
      current /= below[i];
    }
  }
  for (const auto& w : warnings)
    dovek_log::warn("dovek_project_instructions::nested", "nested project instruction discovery skipped a candidate",
                    {{"warning", w}});

  sort_discovered_paths(found);
  // `unique` drops only neighbours, so it relies on the sort just before.
  found.erase(std::unique(found.begin(), found.end()), found.end());

  std::string reminder(kHeader);
  std::vector<fs::path> reported;
  for (const auto& p : found) {
    if (seen_.contains(p)) continue;
    std::string line = "- " + dovek_text::escape_xml_text(dovek_fs::path::path_to_text(p)) + "\n";
    // Files from here on are not marked as seen and can be reported by a later call.
    if (reminder.size() + line.size() > kMaxBeforeFooter) break;
    reminder += line;
    reported.push_back(p);
  }
  if (reported.empty()) return std::nullopt;
  reminder += kFooter;
  seen_.insert(reported.begin(), reported.end());
  return reminder;
}

void NestedProjectInstructions::set_project_roots(std::vector<fs::path> roots) {
  if (roots == project_roots_) return;
  project_roots_ = std::move(roots);
  reset();
}

void NestedProjectInstructions::reset() { seen_ = initial_; }

void sort_discovered_paths(std::vector<fs::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    auto ca = components(a);
    auto cb = components(b);
    if (ca.size() != cb.size()) return ca.size() < cb.size();
    return ca < cb;
  });
}

}  // namespace dovek_project_instructions::nested
