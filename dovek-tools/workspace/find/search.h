#pragma once

// The find search and the list_dir listing: blocking walks, run on a worker thread.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovek-tools/path_policy.h"
#include "dovek-tools/workspace/find.h"
#include "dovek-tools/workspace/find/args.h"
#include "dovek-tools/workspace/find/walk.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/progress.h"

namespace dovek_tools::find {

inline constexpr size_t kEntriesBudget = 12288;

// Fuzzy score of `path` for the query's words (split at unescaped spaces); none when a word does
// not match. No words: every path scores 0.
std::optional<uint32_t> fuzzy_score(std::string_view query, std::string_view path);

// The same scoring with the query split once, for scoring many paths against one query. Holds
// its own scratch memory: one instance per thread.
class FuzzyQuery {
 public:
  explicit FuzzyQuery(std::string_view query);
  std::optional<uint32_t> score(std::string_view path);

 private:
  struct Word {
    std::vector<char32_t> chars;  // case folded
    bool plain = true;            // no accented letter: it also matches the accented forms
  };
  std::vector<Word> words_;
  bool any_plain_ = false;
  std::vector<char32_t> path_, plain_path_;
};

struct SearchContext {
  path_policy::PathPolicy policy;
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<std::filesystem::path> global_excludes;
};

[[nodiscard]] std::expected<std::string, FindError> search(const SearchContext& ctx, const FindArgs& args);

}  // namespace dovek_tools::find
